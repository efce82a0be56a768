#include "http/request_head.h"

#include "base/decimal.h"
#include "base/strings.h"
#include "http/percent_encoding.h"

namespace qf::http {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (equalFoldAscii(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string readRequestHead(Request& req) {
  std::string_view target = req.target, pathPart = target;
  std::string authority;
  if (target == "*") {
    req.path = "*";
    pathPart = {};
  } else if (!target.empty() && target.front() != '/') {
    // The absolute form: "http://host/p?q".
    size_t sep = target.find("://");
    if (sep == std::string_view::npos) return "invalid request target";
    std::string_view rest = target.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    authority = std::string(rest.substr(0, end));
    pathPart = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (req.path != "*") {
    size_t q = pathPart.find('?');
    if (q != std::string_view::npos) req.rawQuery = std::string(pathPart.substr(q + 1));
    if (!unescapePath(pathPart.substr(0, q), req.path)) return "invalid URL escape";
    if (req.path.empty()) req.path = "/";
  }
  // Values go on to C calls and to the log: no byte may end or split them.
  for (const auto& [name, value] : req.headers)
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return "invalid header value";
  req.host = !authority.empty() ? authority : req.header("Host");
  req.contentLength = 0;
  if (!req.header("Transfer-Encoding").empty())
    req.contentLength = -1;
  else if (std::string cl = req.header("Content-Length"); !cl.empty())
    req.contentLength = parseDecimalDigits(trimBlanks(cl)).value_or(0);
  return "";
}

}  // namespace qf::http
