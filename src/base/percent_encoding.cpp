#include "base/percent_encoding.h"

#include <utility>

#include "base/decimal.h"

namespace qf {

namespace {

bool unescape(std::string_view in, bool plusIsBlank, std::string& out) {
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      s.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      s.push_back(' ');
    } else {
      s.push_back(c);
    }
  }
  out = std::move(s);
  return true;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool keeps(UrlPart part, unsigned char c) {
  switch (part) {
    case UrlPart::path:
      return isUnreserved(c) || std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    case UrlPart::filePath:
      return isUnreserved(c) || std::string_view("$&+/:=@").find(static_cast<char>(c)) != std::string_view::npos;
    case UrlPart::queryComponent:
      return isUnreserved(c);
    case UrlPart::headerText:
      return c > 0x20 && c < 0x7F;
  }
  return false;
}

}  // namespace

std::string percentEncode(std::string_view in, UrlPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (keeps(part, c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && part == UrlPart::queryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool unescapePath(std::string_view in, std::string& out) { return unescape(in, false, out); }

bool unescapeQueryComponent(std::string_view in, std::string& out) { return unescape(in, true, out); }

}  // namespace qf
