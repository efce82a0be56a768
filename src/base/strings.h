// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Decodes the UTF-8 sequence at s[i] into r and returns its length, or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t decodeRune(std::string_view s, size_t i, uint32_t& r);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace qf
