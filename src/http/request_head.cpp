/*
 * Decides whether a parsed head may be served and where its body ends. checkRequestHead() goes
 * through method, version, target, header syntax, host, body framing, expectations and connection
 * reuse in that order, and the first failed check returns its status and reason. A status of 0
 * means the head is taken. The results go partly into the request (path, rawQuery, host,
 * contentLength) and partly into the framing; after a refusal both may be only partly filled.
 */
#include "http/request_head.h"

#include <optional>
#include <vector>

#include "base/decimal.h"
#include "base/percent_encoding.h"
#include "base/strings.h"
#include "http/token.h"

namespace qf::http {

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Field values may hold any byte but the controls (tab excepted).
bool isValidFieldValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Checks characters only, not structure, and lets an empty host through. Bytes outside the list,
// such as "/", "@", a space or anything above ASCII, make the host malformed.
bool isValidHost(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case '-': case '.': case ':': case '[':
      case ']': case '_': case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

HeadError bad(std::string reason) { return HeadError{400, std::move(reason)}; }

// Origin-form ("/p?q"), absolute-form ("http://host/p?q") or "*".
HeadError parseTarget(std::string_view target, Request& req, std::string& authority) {
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return bad("invalid character in request target");
  std::string_view pathPart;
  if (target == "*") {
    req.path = "*";
    return {};
  }
  // front() needs a target that is not empty; checkRequestHead() turns an empty one away before
  // calling here.
  if (target.front() == '/') {
    pathPart = target;
  } else {
    size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return bad("invalid request target");
    // The scheme must start with a letter; digits, "+", "-" and "." are taken from the second
    // character on. Which scheme it is does not matter.
    for (size_t i = 0; i < sep; ++i) {
      char c = target[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
      if (!ok) return bad("invalid request target");
    }
    std::string_view rest = target.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    authority = std::string(rest.substr(0, end));
    pathPart = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = pathPart.find('?');
  if (q != std::string_view::npos) {
    req.rawQuery = std::string(pathPart.substr(q + 1));
    pathPart = pathPart.substr(0, q);
  }
  if (!unescapePath(pathPart, req.path)) return bad("invalid URL escape");
  if (req.path.empty()) req.path = "/";
  return {};
}

// The views point into the header strings, so the headers must not change while the result is in
// use.
std::vector<std::string_view> allValues(const Headers& h, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : h)
    if (equalFoldAscii(k, name)) out.push_back(v);
  return out;
}

// The elements of a comma-separated list spread over every value of a
// header, trimmed; empty elements are dropped.
std::vector<std::string_view> listElements(const std::vector<std::string_view>& values) {
  // The elements view the header text, not the vector passed in, so a temporary vector may be
  // given. " a, ,b" yields "a" and "b".
  std::vector<std::string_view> out;
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view element = trimBlanks(v.substr(0, comma));
      if (!element.empty()) out.push_back(element);
      v.remove_prefix(comma == std::string_view::npos ? v.size() : comma + 1);
    }
  }
  return out;
}

HeadError parseBodyFraming(Request& req, bool http11, RequestFraming& framing) {
  auto codings = allValues(req.headers, "Transfer-Encoding");
  auto lengths = allValues(req.headers, "Content-Length");
  if (!codings.empty()) {
    // Where two readers of the same bytes could disagree on where this
    // request ends (the way requests are smuggled past a proxy), there is no
    // answer but a refusal: a length beside the coding, or a coding in a
    // version that predates it.
    if (!http11) return bad("Transfer-Encoding in an HTTP/1.0 request");
    if (!lengths.empty()) return bad("both Transfer-Encoding and Content-Length");
    // Counts over all Transfer-Encoding headers together. "gzip, chunked" is a 501 at its first
    // element; "chunked, chunked" counts two and an empty value counts none, both a 400.
    size_t chunked = 0;
    for (std::string_view coding : listElements(codings)) {
      if (!equalFoldAscii(coding, "chunked")) return HeadError{501, "Unsupported transfer encoding"};
      ++chunked;
    }
    if (chunked != 1) return bad("chunked must be the one transfer coding");
    framing.body = RequestFraming::Body::Chunked;
    req.contentLength = -1;
    return {};
  }
  if (lengths.empty()) {
    req.contentLength = 0;
    return {};
  }
  // Repeated lengths pass only when their text is identical: "5" twice is taken, "5" beside "05"
  // is refused.
  for (auto v : lengths)
    if (v != lengths[0]) return bad("multiple Content-Length headers");
  std::optional<std::int64_t> length = parseDecimalDigits(lengths[0]);
  if (!length) return bad("bad Content-Length");
  const long long n = *length;
  req.contentLength = n;
  framing.length = n;
  // An explicit length of 0 is the same as having no body, which also decides how an Expect header
  // is treated later.
  framing.body = n > 0 ? RequestFraming::Body::Length : RequestFraming::Body::None;
  return {};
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

HeadError checkRequestHead(Request& req, RequestFraming& framing) {
  if (!isToken(req.method)) return bad("invalid method");
  // The library lets through versions it does not speak (it would answer an
  // "HTTP/1.5" as HTTP/1.0).
  if (req.proto != "HTTP/1.1" && req.proto != "HTTP/1.0") {
    const std::string& v = req.proto;
    // Separates a version that is merely not spoken from one that is garbled: "HTTP/2.0" gets the
    // 505, "HTTP/2" the 400.
    bool wellFormed = v.size() == 8 && v.compare(0, 5, "HTTP/") == 0 && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]);
    return wellFormed ? HeadError{505, "unsupported HTTP version"} : bad("malformed HTTP version");
  }
  if (req.target.empty()) return bad("malformed HTTP request");
  std::string authority;
  if (HeadError e = parseTarget(req.target, req, authority); e.status) return e;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return bad("invalid header name");
    if (!isValidFieldValue(value)) return bad("invalid header value");
  }

  bool http11 = req.proto == "HTTP/1.1";
  auto hosts = allValues(req.headers, "Host");
  // Two Host headers are refused even when they agree.
  if (hosts.size() > 1) return bad("too many Host headers");
  if (http11 && hosts.empty()) return bad("missing required Host header");
  req.host = !authority.empty() ? authority : hosts.empty() ? std::string() : std::string(hosts[0]);
  if (!isValidHost(req.host)) return bad("malformed Host header");

  if (HeadError e = parseBodyFraming(req, http11, framing); e.status) return e;

  // Header fields that may repeat count with all their values, like a
  // proxy that joins them would see them.
  for (std::string_view expectation : listElements(allValues(req.headers, "Expect"))) {
    if (http11 && equalFoldAscii(expectation, "100-continue")) {
      // Relies on parseBodyFraming() having set framing.body. A client that expects a go-ahead but
      // announces no body has nothing to hold back, so that case is flagged apart.
      framing.expectContinue = framing.body != RequestFraming::Body::None;
      framing.expectNoBody = !framing.expectContinue;
    }
    else
      framing.unknownExpectation = true;
  }
  auto connectionHas = [&](std::string_view token) {
    for (std::string_view value : allValues(req.headers, "Connection"))
      if (hasToken(value, token)) return true;
    return false;
  };
  // HTTP/1.1 connections persist unless a "close" token appears; HTTP/1.0 ones end unless
  // "keep-alive" does. Tokens are compared whole and without regard to case, across every
  // Connection header.
  framing.wantsClose = http11 ? connectionHas("close") : !connectionHas("keep-alive");
  return {};
}

}  // namespace qf::http
