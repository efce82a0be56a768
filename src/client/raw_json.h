// JSON texts kept exactly as the server wrote them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Splits a JSON array into the raw texts of its elements (white space around
// each element dropped, everything inside kept byte for byte). False with a
// reason when the text is not one valid JSON array. "null" gives no elements
// and sets isNull.
bool splitJsonArray(std::string_view text, std::vector<std::string>& elements, std::string& why, bool& isNull);

}  // namespace qf
