#include "http/foreign_version.h"

#include <sys/socket.h>

#include <ctime>

#include "http/response_writer.h"

namespace qf::http {

namespace {

// Enough for any request line the server takes (the head limit is larger,
// but a version is only looked for in a line that came whole).
constexpr size_t kPeekBytes = 8192;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const std::vector<std::pair<std::string, std::string>>& refusalHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/plain; charset=utf-8"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Connection", "close"},
  };
  return headers;
}

bool isForeignVersionLine(std::string_view bytes) {
  size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = bytes.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view v = line.substr(space + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]) && v[5] != '1';
}

bool refuseForeignVersion(int fd) {
  char buf[kPeekBytes];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0 || !isForeignVersionLine(std::string_view(buf, static_cast<size_t>(n)))) return false;
  const std::string body = "505 HTTP Version Not Supported: unsupported HTTP version";
  std::string answer = "HTTP/1.1 505 HTTP Version Not Supported\r\n";
  for (const auto& [name, value] : refusalHeaders()) answer += name + ": " + value + "\r\n";
  answer += "Date: " + httpDate(std::time(nullptr)) + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
  // A fresh socket's send buffer takes the whole answer at once.
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // What was looked at is taken, so that closing does not reset the
  // connection before the client has read the answer.
  (void)!::recv(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

}  // namespace qf::http
