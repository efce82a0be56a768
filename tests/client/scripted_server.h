// A misbehaving server on loopback for failure tests: it takes one request
// at a time and answers with fixed bytes, then closes, stays silent, or
// keeps writing (at once or in paced pieces, never reading a request body)
// until the client goes away. It tells the test when the
// client has let go of the connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qf::test {

// The head of an event stream sent in chunks, and one chunk of it, for
// scripts that break the stream after it has opened.
inline const std::string kChunkedEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
inline std::string chunkOf(const std::string& data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

class ScriptedServer {
 public:
  enum class After { close, silence, endless };

  struct Script {
    std::string reply;            // written once the request head has arrived
    After after = After::close;
    std::string filler = "x";     // what After::endless keeps writing
    // How long After::endless waits after each filler; 0 for none.
    std::chrono::milliseconds fillerPause{0};
    // Runs on the server's thread once the request head has arrived, before
    // the reply goes out: the client is waiting for its answer meanwhile.
    std::function<void()> beforeReply = nullptr;
  };

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listenFd_, 8) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) port_ = 0;
    if (port_) thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedServer() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listenFd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const { return port_ > 0; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The head of every request taken so far, oldest first.
  std::vector<std::string> requestHeads() {
    std::lock_guard<std::mutex> lk(mu_);
    return heads_;
  }

  // True once a client that got the reply has closed its side of the connection.
  bool waitForClientGone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return clientGone_; });
  }

 private:
  // Waits for fd to become ready for `events`; false when the server stops.
  bool waitFor(int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return !(p[1].revents & POLLIN);
  }

  void serve() {
    while (waitFor(listenFd_, POLLIN)) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      bool stopped = !answer(fd);
      ::close(fd);
      if (stopped) return;
    }
  }

  // False when the server was stopped meanwhile.
  bool answer(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!waitFor(fd, POLLIN)) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return true;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      heads_.push_back(head);
    }
    if (script_.beforeReply) script_.beforeReply();
    if (!writeAll(fd, script_.reply)) return !stopping();
    switch (script_.after) {
      case After::close:
        return true;
      case After::silence:
        for (;;) {
          if (!waitFor(fd, POLLIN)) return false;
          if (::read(fd, buf, sizeof buf) <= 0) break;
        }
        break;
      case After::endless:
        for (;;) {
          if (!writeAll(fd, script_.filler)) {
            if (stopping()) return false;
            break;
          }
          if (script_.fillerPause.count() > 0 && pausedUntilStop(script_.fillerPause)) return false;
        }
        break;
    }
    std::lock_guard<std::mutex> lk(mu_);
    clientGone_ = true;
    cv_.notify_all();
    return true;
  }

  bool writeAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      if (!waitFor(fd, POLLOUT)) return false;
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  bool stopping() {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Waits `pause`; true when the server was stopped meanwhile.
  bool pausedUntilStop(std::chrono::milliseconds pause) {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(pause.count())) > 0;
  }

  Script script_;
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool clientGone_ = false;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace qf::test
