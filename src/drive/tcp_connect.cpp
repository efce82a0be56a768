/*
 * Turns a URL into host and port, and host and port into a connected socket. The looked-up
 * addresses are tried in turn under one shared deadline, each by a non-blocking connect that is
 * waited for in poll. The descriptor goes to the caller, who must close it; failed attempts close
 * their own.
 */
#include "drive/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace qf {

namespace {

int millisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // Rounded up, so 0.4 ms left still waits 1 ms. Never negative, which poll would take as no
  // limit; the cap keeps a far deadline within int.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// One address: the socket once connected, else -1 with errno set.
int connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      // The time left is worked out anew after each signal, so interruptions cannot stretch the
      // wait.
      r = ::poll(&p, 1, millisLeft(deadline));
    } while (r < 0 && errno == EINTR);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    if (r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) return fd;
    errno = r == 0 ? ETIMEDOUT : (soErr ? soErr : errno);
  }
  // close may change errno, which the caller reads for the reason.
  int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

}  // namespace

Result<int> connectWithin(const std::string& host, int port, std::chrono::steady_clock::time_point deadline) {
  if (host.empty() || host.find('\0') != std::string::npos || port <= 0 || port > 65535)
    return Error("no address to connect to");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) return Error(std::string("lookup: ") + ::gai_strerror(gai));
  int e = EADDRNOTAVAIL;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = connectOne(ai, deadline);
    if (fd >= 0) {
      ::freeaddrinfo(list);
      return fd;
    }
    e = errno;
    // A refused address leaves time for the next one; a spent deadline ends the loop with the last
    // error.
    if (millisLeft(deadline) == 0) break;
  }
  ::freeaddrinfo(list);
  return Error(errnoText(e));
}

HostPort hostPortOf(const std::string& url) {
  HostPort hp;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    hp.port = 80;
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    hp.port = 443;
    rest = url.substr(8);
  } else {
    return {};
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cut only after the path is gone, so an "@" in the path does not count: "u:p@host:81" leaves
  // "host:81".
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return {};
    hp.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') portText = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    // Without a colon the position is npos, and substr takes the whole text.
    hp.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (!portText.empty()) {
    int port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return {};
      port = port * 10 + (c - '0');
      // Checked at each digit, so a long run of digits cannot overflow int.
      if (port > 65535) return {};
    }
    hp.port = port;
  }
  return hp;
}

}  // namespace qf
