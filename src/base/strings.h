// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// Removes Unicode white space at both ends (the same set as Go's TrimSpace:
// ASCII blanks and controls \t \n \v \f \r, U+0085, U+00A0 and the other
// Unicode space separators).
std::string trimSpace(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// ASCII-only case folding comparison.
bool equalFoldAscii(std::string_view a, std::string_view b);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace qf
