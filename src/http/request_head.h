// What the server reads from a head the library has parsed: the target's
// path and query by our own percent-decoding, the Host, and the body's
// length. The library has refused what is broken in the head's syntax; what
// is left to refuse is what would reach a handler wrong (an escape that does
// not decode, a control byte in a value).
#pragma once

#include <string>
#include <string_view>

#include "http/server.h"

namespace qf::http {

// Takes req.method, req.target, req.proto and req.headers as received;
// fills req.path, req.rawQuery, req.host and req.contentLength. Returns why
// the head is refused (a short reason for a 400), "" when it is taken.
std::string readRequestHead(Request& req);

// True when the comma-separated header value holds the token (any case).
bool hasToken(std::string_view value, std::string_view token);

}  // namespace qf::http
