/*
 * Runs a TCP peer that accepts connections and discards what they send, and finds a loopback port
 * with no listener. The constructor binds and listens before starting one thread, which polls a
 * stop pipe, the listener and the accepted sockets together. The destructor ends that loop through
 * the pipe, and joins the thread before closing the descriptors it polls.
 */
#include "support/blackhole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qf::test {

namespace {

// Binds a TCP socket to host:0; returns the descriptor and the port chosen.
int bindLoopback(const std::string& host, int* port) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // The zeroed address asks for port 0, so only getsockname can tell which port the kernel picked.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

BlackholeListener::BlackholeListener(const std::string& host) : host_(host) {
  int port = 0;
  listenFd_ = bindLoopback(host, &port);
  // On failure port_ stays 0, so ok() is false and no thread runs.
  if (listenFd_ < 0 || listen(listenFd_, 64) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  port_ = port;
  thread_ = std::thread([this] { serve(); });
}

BlackholeListener::~BlackholeListener() {
  if (thread_.joinable()) {
    // Closing the write end wakes the poll with a hang-up; no byte is written.
    close(stopPipe_[1]);
    thread_.join();
    close(stopPipe_[0]);
  }
  if (listenFd_ >= 0) close(listenFd_);
}

std::string BlackholeListener::baseURL() const {
  bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void BlackholeListener::serve() {
  // [0] stop pipe, [1] listener, then the accepted connections.
  std::vector<pollfd> fds{{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
  char sink[16384];
  while (true) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, because a hang-up need not set POLLIN.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        fds.push_back({c, POLLIN, 0});
        ++accepted_;
      }
    }
    for (size_t i = 2; i < fds.size();) {
      // A socket accepted in this pass has revents 0, so it is not read, which could block, until
      // poll reports it.
      if (fds[i].revents && read(fds[i].fd, sink, sizeof sink) <= 0) {
        close(fds[i].fd);  // the client gave up
        // The next entry moves into slot i, so i stays put.
        fds.erase(fds.begin() + static_cast<long>(i));
      } else {
        fds[i].revents = 0;
        ++i;
      }
    }
  }
  for (size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
}

int closedPort() {
  int port = 0;
  int fd = bindLoopback("127.0.0.1", &port);
  if (fd < 0) return 0;
  // Released at once: the kernel hands ephemeral ports out in turn, so the
  // port stays unused for far longer than a test needs it.
  close(fd);
  return port;
}

}  // namespace qf::test
