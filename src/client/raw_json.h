// JSON texts kept exactly as the server wrote them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qf {

// Checks that text is one valid JSON value (valid UTF-8 inside its strings,
// escapes of lone UTF-16 surrogates allowed, as the grammar and browsers
// allow them; nested at most kMaxJsonDepth deep) and, when it is an array, gives the
// raw text of each element: white space around each dropped, everything
// inside kept byte for byte. "null" gives no list. Anything else, or text
// that is not JSON, is an error saying what was wrong.
Result<std::optional<std::vector<std::string>>> splitJsonArray(std::string_view text);

}  // namespace qf
