// Reading a whole piece of text as one decimal integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qf {

// An optional sign, then one or more ASCII digits (leading zeros allowed) and
// nothing else, within the 64-bit signed range; any other text, including a
// value out of range, gives nothing.
std::optional<std::int64_t> parseDecimalInt(std::string_view text);

}  // namespace qf
