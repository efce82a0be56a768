// A request line in an HTTP version whose major number is not 1 ("GET /
// HTTP/2.0", "PRI * HTTP/2.0", "HTTP/0.9") gets the library's own HTML page
// before any callback of ours sees the request. On a new connection, whose
// first bytes the kernel holds until the library reads them, such a line is
// answered here instead, in the plain-text form of the other refusals.
#include <sys/socket.h>

#include <string_view>

#include "http/server_impl.h"

namespace qf::http {

const Headers& refusalHeaders() {
  static const Headers headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Cache-Control", "no-store"}};
  return headers;
}

bool refuseForeignVersion(int fd) {
  char buf[8192];  // any request line the server takes
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  std::string_view line(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (size_t end = line.find('\n'); end != std::string_view::npos)
    line = line.substr(0, end);
  else
    return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  std::string_view v = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !digit(v[5]) || v[6] != '.' || !digit(v[7]) || v[5] == '1')
    return false;
  const std::string body = "505 HTTP Version Not Supported: unsupported HTTP version";
  std::string answer = "HTTP/1.1 505 HTTP Version Not Supported\r\nConnection: close\r\n";
  for (const auto& [name, value] : refusalHeaders()) answer += name + ": " + value + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // A fresh socket's send buffer takes the whole answer at once; what was
  // looked at is taken, so that closing does not reset the connection
  // before the client has read the answer.
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)!::recv(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

}  // namespace qf::http
