/*
 * Turns the target and headers the library parsed into the request's path, query, host and body
 * length, and gives handlers their lookups on the result. readRequestHead() fills rawQuery still
 * encoded; queryParam() and hasQueryParam() scan and decode it afresh on each call, so it has to
 * run before them. Body reads go through the bodyReader callback, and readBodyPrefix() is a loop
 * over readBody().
 */
#include <algorithm>
#include <optional>

#include "base/decimal.h"
#include "base/percent_encoding.h"
#include "base/strings.h"
#include "http/exchange.h"

namespace qf::http {

namespace {

// The first value of a form-encoded key; pairs that do not decode are skipped,
// and so are pairs holding ";", which is no separator here.
std::optional<std::string> findQueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!unescapeQueryComponent(pair.substr(0, eq), key) || key != name) continue;
    // A key without "=" has an empty value and still counts as present: for "a&b=1",
    // queryParam("a") gives "" while hasQueryParam("a") is true.
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescapeQueryComponent(rawValue, value)) continue;
    return value;
  }
  return std::nullopt;
}

}  // namespace

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (equalFoldAscii(trimSpace(value.substr(0, comma)), token)) return true;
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
    // The query is cut off before the path is decoded, so an escaped question mark stays in the
    // path: "/a%3Fb?x=1" gives path "/a?b" and rawQuery "x=1".
    size_t q = pathPart.find('?');
    if (q != std::string_view::npos) req.rawQuery = std::string(pathPart.substr(q + 1));
    if (!unescapePath(pathPart.substr(0, q), req.path)) return "invalid URL escape";
    if (req.path.empty()) req.path = "/";
  }
  // Values go on to C calls and to the log: no byte may end or split them.
  for (const auto& [name, value] : req.headers)
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return "invalid header value";
  // The authority of an absolute target wins over the Host header.
  req.host = !authority.empty() ? authority : req.header("Host");
  req.contentLength = 0;
  if (!req.header("Transfer-Encoding").empty())
    req.contentLength = -1;
  else if (std::string cl = req.header("Content-Length"); !cl.empty())
    req.contentLength = parseDecimalDigits(trimSpace(cl)).value_or(0);
  return "";
}

std::string headerValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (equalFoldAscii(k, name)) return v;
  return "";
}

std::string Request::queryParam(std::string_view name) const { return findQueryValue(rawQuery, name).value_or(""); }

bool Request::hasQueryParam(std::string_view name) const { return findQueryValue(rawQuery, name).has_value(); }

long long Request::readBody(char* buf, size_t len) { return bodyReader ? bodyReader(buf, len) : 0; }

bool Request::readBodyPrefix(std::string& out, size_t limit) {
  out.clear();
  char chunk[16 * 1024];
  while (out.size() < limit) {
    // The request is capped at the room left, so out never passes the limit: with a limit of 20000
    // a full first read of 16384 leaves at most 3616 for the next. True therefore means either the
    // body ended or the limit was reached, and the caller cannot tell which from the result. On
    // false, out keeps what arrived before the failure.
    long long n = readBody(chunk, std::min(sizeof chunk, limit - out.size()));
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace qf::http
