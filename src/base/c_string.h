// Texts from outside (JSON, forms, dropped addresses) may hold NUL bytes; a
// C call sees such a text only up to its first NUL, and so would act on
// another path or name than the one that was checked.
#pragma once

#include <string_view>

namespace qf {

inline bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace qf
