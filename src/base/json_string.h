// The one JSON string escaper, for every JSON text this program writes (the
// panel's answers, the settings file).
#pragma once

#include <string>
#include <string_view>

namespace qf {

// Appends s as the inside of a JSON string literal: '"', '\' and the control
// characters escaped (\b \f \n \r \t by name, the others as \u00xx), and so
// are "<", ">", "&" (\u003c \u003e \u0026), so that the text never reads as
// markup when it ends up in a page, and U+2028 and U+2029, which end a line
// in JavaScript. Every other byte is copied: s must be valid UTF-8, and each
// caller decides how broken input is repaired.
void appendJsonEscaped(std::string& out, std::string_view s);

// s as a JSON string literal, quotes included (s as for appendJsonEscaped).
std::string jsonQuoted(std::string_view s);

}  // namespace qf
