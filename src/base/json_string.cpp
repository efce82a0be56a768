/*
 * Escapes in one pass over the bytes, appending to the caller's string; jsonQuoted puts the quotes
 * around that same pass.
 */
#include "base/json_string.h"

namespace qf {

void appendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below 0x20.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // U+2028 is the bytes E2 80 A8; skipping two, plus the loop's own step, passes all
          // three.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string jsonQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendJsonEscaped(out, s);
  out += '"';
  return out;
}

}  // namespace qf
