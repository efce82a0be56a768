// What a connection fed a given byte stream must answer, worked out from the
// HTTP/1.1 message grammar and the panel server's stated choices alone (bare
// line feeds end lines, blank lines before a request are dropped, a chunk-size
// line at most 4096 bytes), without any of the server's own parsing code.
// Each request whose head arrives whole is either refused with a known
// status, served and then followed (or not) by the next one, or left to the
// library, which refuses or serves it as it reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace qf::fuzz {

struct ModelRequest {
  enum class After {
    goesOn,  // the connection must carry the next request
    mayEnd,  // it may end after this answer (the server's or the handler's choice)
    ends,    // it must end after this answer
  };

  // The status of a refused head; 0 when the request is served, -1 when the
  // library decides (wire::kLibrarysChoice).
  int refusal = 0;
  std::string method, version, path, rawQuery, host;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  After after = After::goesOn;
  bool closeAnnounced = false;  // the answer must say that the connection ends

  // First value of a header, any case of the name; "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (sameLetters(k, name)) return v;
    return "";
  }
};

namespace wire {

inline bool isTchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTchar(c)) return false;
  return true;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool percentDecode(std::string_view in, bool plusIsBlank, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (in.size() - i < 3 || hexDigit(in[i + 1]) < 0 || hexDigit(in[i + 2]) < 0) return false;
      out += static_cast<char>(hexDigit(in[i + 1]) * 16 + hexDigit(in[i + 2]));
      i += 2;
    } else {
      out += plusIsBlank && in[i] == '+' ? ' ' : in[i];
    }
  }
  return true;
}

inline std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated list over every value of a header.
inline std::vector<std::string> listOf(const ModelRequest& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (!sameLetters(k, name)) continue;
    size_t from = 0;
    while (from <= v.size()) {
      size_t comma = v.find(',', from);
      if (comma == std::string::npos) comma = v.size();
      std::string_view element = trimOws(std::string_view(v).substr(from, comma - from));
      if (!element.empty()) out.emplace_back(element);
      from = comma + 1;
    }
  }
  return out;
}

inline size_t countOf(const ModelRequest& r, std::string_view name) {
  size_t n = 0;
  for (const auto& h : r.headers) n += sameLetters(h.first, name);
  return n;
}

// The bytes a line takes and its content: up to a line feed, less one
// carriage return before it. False when no line feed follows.
inline bool nextLine(std::string_view in, size_t from, size_t& next, std::string_view& content) {
  size_t lf = in.find('\n', from);
  if (lf == std::string_view::npos) return false;
  content = in.substr(from, lf - from);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  next = lf + 1;
  return true;
}

// What the library makes of a head it may read its own way (broken syntax,
// framing two readers could disagree on, a version it does not speak):
// refused, or served as it read it. The model follows a connection no
// further than such a head.
constexpr int kLibrarysChoice = -1;

// Request line, header fields, Host and framing of one whole head; the
// refusal status (kLibrarysChoice: the library's), 0 when it is taken.
inline int parseHead(std::string_view head, ModelRequest& r) {
  if (head.find('\0') != std::string_view::npos) return kLibrarysChoice;
  size_t at = 0;
  std::string_view line;
  nextLine(head, at, at, line);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return kLibrarysChoice;
  r.method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  if (!isToken(r.method) || (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") || target.empty())
    return kLibrarysChoice;
  for (unsigned char c : target)
    if (c <= ' ' || c >= 0x7f) return kLibrarysChoice;

  // origin-form, absolute-form or "*"; anything else is ours to refuse
  std::string authority;
  std::string_view pathAndQuery;
  if (target == "*") {
    r.path = "*";
  } else if (target[0] == '/') {
    pathAndQuery = target;
  } else {
    size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return 400;
    std::string_view rest = target.substr(schemeEnd + 3);
    size_t authorityEnd = rest.find_first_of("/?");
    authority = rest.substr(0, authorityEnd);
    if (authorityEnd != std::string_view::npos) pathAndQuery = rest.substr(authorityEnd);
  }
  if (r.path != "*") {
    size_t q = pathAndQuery.find('?');
    if (q != std::string_view::npos) r.rawQuery = pathAndQuery.substr(q + 1);
    if (!percentDecode(pathAndQuery.substr(0, q), false, r.path)) return 400;
    if (r.path.empty()) r.path = "/";
  }

  bool controlInValue = false;
  for (;;) {
    nextLine(head, at, at, line);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return kLibrarysChoice;  // obsolete line folding
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return kLibrarysChoice;
    std::string_view raw = line.substr(colon + 1);
    if (raw.find('\r') != std::string_view::npos) return kLibrarysChoice;
    // libmicrohttpd 0.9.75 reads a Content-Length with blanks after its
    // digits its own way.
    if (sameLetters(line.substr(0, colon), "Content-Length") && !raw.empty() && (raw.back() == ' ' || raw.back() == '\t'))
      return kLibrarysChoice;
    std::string_view value = trimOws(raw);
    for (unsigned char c : value)
      if ((c < ' ' && c != '\t') || c == 0x7f) controlInValue = true;
    r.headers.emplace_back(line.substr(0, colon), value);
  }

  const bool http11 = r.version == "HTTP/1.1";
  if (countOf(r, "Host") > 1 || (http11 && countOf(r, "Host") == 0)) return kLibrarysChoice;
  r.host = authority.empty() ? r.header("Host") : authority;

  if (countOf(r, "Transfer-Encoding") > 0) {
    if (!http11 || countOf(r, "Content-Length") > 0 || countOf(r, "Transfer-Encoding") > 1 ||
        !sameLetters(r.header("Transfer-Encoding"), "chunked"))
      return kLibrarysChoice;
  } else if (countOf(r, "Content-Length") > 0) {
    std::string length = r.header("Content-Length");
    if (countOf(r, "Content-Length") > 1 || length.empty() || length.size() > 18) return kLibrarysChoice;
    for (char c : length)
      if (c < '0' || c > '9') return kLibrarysChoice;
  }
  for (const auto& e : listOf(r, "Expect"))
    if (!http11 || !sameLetters(e, "100-continue")) return kLibrarysChoice;
  if (wire::countOf(r, "Expect") > 1) return kLibrarysChoice;
  // Ours: a value that would reach a handler with a control byte.
  return controlInValue ? 400 : 0;
}

enum class Body { whole, broken };

// Walks a chunked body from `at`; on success `at` is just past it and
// `size` holds its decoded length.
inline Body chunkedBody(std::string_view in, size_t& at, size_t& size) {
  size = 0;
  for (;;) {
    size_t next;
    std::string_view line;
    if (!nextLine(in, at, next, line) || line.size() > 4096) return Body::broken;
    std::string_view digits = line.substr(0, line.find(';'));
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 15) return Body::broken;
    unsigned long long n = 0;
    for (char c : digits) {
      if (hexDigit(c) < 0) return Body::broken;
      n = n * 16 + static_cast<unsigned>(hexDigit(c));
    }
    at = next;
    if (n == 0) break;
    if (in.size() - at < n) return Body::broken;
    at += n;
    size += n;
    if (!nextLine(in, at, next, line) || !line.empty()) return Body::broken;
    at = next;
  }
  size_t trailerBytes = 0;
  for (;;) {
    size_t next;
    std::string_view line;
    if (!nextLine(in, at, next, line) || (trailerBytes += line.size()) > 64 * 1024) return Body::broken;
    at = next;
    if (line.empty()) return Body::whole;
  }
}

}  // namespace wire

// Every request of the stream whose head arrived whole, in order, up to the
// first one after which the connection must end. maxHeadBytes is the
// server's head size limit.
inline std::vector<ModelRequest> modelConnection(std::string_view in, size_t maxHeadBytes) {
  using After = ModelRequest::After;
  std::vector<ModelRequest> out;
  size_t at = 0;
  for (;;) {
    for (;;) {
      if (in.compare(at, 1, "\n") == 0) at += 1;
      else if (in.compare(at, 2, "\r\n") == 0) at += 2;
      else break;
    }
    if (at >= in.size()) break;
    // The head ends with the first empty line after the request line.
    size_t headEnd = 0;
    for (size_t next = at, lines = 0;; ++lines) {
      std::string_view line;
      if (!wire::nextLine(in, next, next, line)) break;
      if (lines > 0 && line.empty()) {
        headEnd = next;
        break;
      }
    }
    ModelRequest r;
    const std::string_view pending = in.substr(at, headEnd == 0 ? std::string_view::npos : headEnd - at);
    bool bareCR = false;
    for (size_t i = pending.find('\r'); i != std::string_view::npos && !bareCR; i = pending.find('\r', i + 1))
      bareCR = i + 1 >= pending.size() || pending[i + 1] != '\n';
    if (pending.find('\0') != std::string_view::npos || bareCR || pending.find("\n:") != std::string_view::npos) {
      // libmicrohttpd 0.9.75 may take a line that starts with a NUL or a
      // lone carriage return, or one without a name, for the blank line
      // that ends a head.
      r.refusal = wire::kLibrarysChoice;
    } else if ((headEnd == 0 ? in.size() : headEnd) - at > maxHeadBytes) {
      // Past the limit, where the library's memory for the head runs out.
      r.refusal = wire::kLibrarysChoice;
    } else if (headEnd == 0) {
      break;  // the rest of a head that never ends: no answer
    } else {
      r.refusal = wire::parseHead(in.substr(at, headEnd - at), r);
    }
    if (r.refusal) {
      r.after = After::ends;
      r.closeAnnounced = true;
      out.push_back(std::move(r));
      break;
    }
    at = headEnd;

    bool optionClose = false, optionKeepAlive = false;
    for (const auto& option : wire::listOf(r, "Connection")) {
      optionClose = optionClose || sameLetters(option, "close");
      optionKeepAlive = optionKeepAlive || sameLetters(option, "keep-alive");
    }
    const bool keepAlive = r.version == "HTTP/1.1" ? !optionClose : optionKeepAlive;
    r.closeAnnounced = !keepAlive;
    r.after = keepAlive ? After::goesOn : After::ends;

    size_t bodySize = 0;
    wire::Body body = wire::Body::whole;
    if (wire::countOf(r, "Transfer-Encoding") > 0) {
      body = wire::chunkedBody(in, at, bodySize);
    } else if (wire::countOf(r, "Content-Length") > 0) {
      bodySize = std::stoull(r.header("Content-Length"));
      if (in.size() - at < bodySize) {
        body = wire::Body::broken;
      } else {
        at += bodySize;
      }
    }
    if (body == wire::Body::broken) {
      // Answered, whether the handler reads the body or not; nothing after.
      r.after = After::ends;
    } else if (r.after == After::goesOn && (bodySize > 0 || wire::countOf(r, "Transfer-Encoding") > 0)) {
      // An answer that came before its handler read the body ends the
      // connection.
      r.after = After::mayEnd;
    }
    After after = r.after;
    out.push_back(std::move(r));
    if (after == After::ends) break;
  }
  return out;
}

// The first value of a query parameter whose key and value decode, as form
// encoding reads them; pairs holding ";" are skipped.
inline bool modelQueryValue(std::string_view rawQuery, std::string_view name, std::string& out) {
  size_t from = 0;
  while (from <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', from);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(from, amp - from);
    from = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key;
    if (!wire::percentDecode(pair.substr(0, eq), true, key) || key != name) continue;
    if (wire::percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true, out)) return true;
  }
  return false;
}

}  // namespace qf::fuzz
