// Parsing of a request's head: the request line and the header fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/server.h"

namespace qf::http {

// How the body of a parsed request is framed, and what the client asked of
// the connection.
struct RequestFraming {
  enum class Body { None, Length, Chunked };
  Body body = Body::None;
  long long length = 0;           // with Body::Length
  bool expectContinue = false;    // "Expect: 100-continue" on a request with a body
  bool unknownExpectation = false;
  bool wantsClose = false;        // no keep-alive after this exchange
};

// Why a head was refused: status (400, 501, 505) and a short reason for the
// client. status 0 means the head was accepted.
struct HeadError {
  int status = 0;
  std::string reason;
};

// Finds the end of a head (just past the blank line). `scanned` remembers how
// far earlier calls looked, so a head arriving in many pieces is scanned once.
// Returns 0 while the blank line has not arrived.
size_t findHeadEnd(std::string_view buf, size_t& scanned);

// Fills req (method, target, path, rawQuery, proto, headers, host,
// contentLength) and framing from a complete head.
HeadError parseRequestHead(std::string_view head, Request& req, RequestFraming& framing);

// True when the comma-separated header value holds the token (any case).
bool hasToken(std::string_view value, std::string_view token);

}  // namespace qf::http
