// Reading numbers written in text: a whole piece as one decimal integer, and
// single hexadecimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qf {

// An optional sign, then one or more ASCII digits (leading zeros allowed) and
// nothing else, within the 64-bit signed range; any other text, including a
// value out of range, gives nothing.
std::optional<std::int64_t> parseDecimalInt(std::string_view text);

// Only ASCII digits, at least one and at most 18 (so any value fits), as in
// a length on the wire; any other text gives nothing.
std::optional<std::int64_t> parseDecimalDigits(std::string_view text);

// 0-15 for 0-9, a-f and A-F; -1 for anything else.
int hexDigitValue(char c);

}  // namespace qf
