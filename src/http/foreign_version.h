// A request line in an HTTP version whose major number is not 1 ("GET /
// HTTP/2.0", "PRI * HTTP/2.0", "HTTP/0.9") is answered by the library with
// an HTML page of its own before any callback of ours sees the request. On
// a new connection, whose first bytes the kernel holds until the library
// reads them, such a line is answered here instead, in the plain-text form
// of the server's other refusals.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::http {

// The headers of every refusal the server sends without a handler.
const std::vector<std::pair<std::string, std::string>>& refusalHeaders();

// True when the request line that starts `bytes` (complete up to its line
// feed) names an HTTP version with a major number other than 1.
bool isForeignVersionLine(std::string_view bytes);

// Looks, without taking them, at the bytes that have arrived on a connection
// the library has not read from yet; when they start with such a line, sends
// the 505 refusal, takes the bytes and shuts the socket down (the library
// then closes it). False when nothing was done.
bool refuseForeignVersion(int fd);

}  // namespace qf::http
