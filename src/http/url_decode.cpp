/*
 * Runs both decoders through one left-to-right pass that differs only in how it treats a plus.
 */
#include "http/url_decode.h"

#include <utility>

namespace qf::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, bool plusIsBlank, std::string& out) {
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: at i = 0, "%41" (size 3) passes and "%4" (size 2) fails.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      s.push_back(static_cast<char>(hi * 16 + lo));
      // Decoded bytes are not scanned again, so "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      s.push_back(' ');
    } else {
      s.push_back(c);
    }
  }
  // Assigned only on success, so a broken escape leaves the caller's string unchanged.
  out = std::move(s);
  return true;
}

}  // namespace

bool unescapePath(std::string_view in, std::string& out) { return unescape(in, false, out); }

bool unescapeQueryComponent(std::string_view in, std::string& out) { return unescape(in, true, out); }

}  // namespace qf::http
