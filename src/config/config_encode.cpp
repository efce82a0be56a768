// Writing the settings file: only the four persistent settings, in a fixed
// order, indented by two blanks, with no line end after the closing brace.
#include <string>
#include <string_view>

#include "base/strings.h"
#include "config/config.h"

namespace qf {

namespace {

// A JSON string literal. <, > and & are escaped so the file's text can be
// pasted into HTML without surprises, U+2028 and U+2029 so it stays valid
// JavaScript; bytes that are not UTF-8 become U+FFFD.
void appendQuoted(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string s = toValidUtf8(raw);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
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
        } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
                   (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string encodeConfigFile(const Config& cfg) {
  std::string out = "{\n  \"server_url\": ";
  appendQuoted(out, cfg.ServerURL);
  if (!cfg.ListenAddr.empty()) {
    out += ",\n  \"listen_addr\": ";
    appendQuoted(out, cfg.ListenAddr);
  }
  if (cfg.OpenBrowser) out += ",\n  \"open_browser\": true";
  if (cfg.Headless) out += ",\n  \"headless\": true";
  out += "\n}";
  return out;
}

}  // namespace qf
