// Checks of a request head as the library hands it over (method, raw
// target, version and header fields in arrival order): the target and its
// percent-decoding, the Host, and how the body is framed. Whatever two
// readers of the same bytes could disagree on is refused here, before any
// body byte is taken.
#pragma once

#include <string>
#include <string_view>

#include "http/server.h"

namespace qf::http {

// How the body of a request is framed, and what the client asked of the
// connection.
struct RequestFraming {
  enum class Body { None, Length, Chunked };
  Body body = Body::None;
  long long length = 0;           // with Body::Length
  bool expectContinue = false;    // "Expect: 100-continue" on a request with a body
  bool expectNoBody = false;      // "Expect: 100-continue" on a request without one
  bool unknownExpectation = false;
  bool wantsClose = false;        // no keep-alive after this exchange
};

// Why a head was refused: status (400, 501) and a short reason for the
// client. status 0 means the head was accepted.
struct HeadError {
  int status = 0;
  std::string reason;
};

// Takes req.method, req.target, req.proto and req.headers as received;
// fills req.path, req.rawQuery, req.host, req.contentLength and framing.
HeadError checkRequestHead(Request& req, RequestFraming& framing);

// True when the comma-separated header value holds the token (any case).
bool hasToken(std::string_view value, std::string_view token);

}  // namespace qf::http
