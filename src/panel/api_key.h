// The per-run panel API key: 32 lowercase hexadecimal digits, written once at
// process start before any other thread exists, read-only afterwards.
#pragma once

#include <string>

namespace qf {

extern std::string panelApiKey;
// The label that replaces the page's version token.
inline constexpr const char* versionLabel = "v6-gtk";

}  // namespace qf
