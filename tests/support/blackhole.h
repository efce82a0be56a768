// Network peers for failure tests: a listener that takes connections and
// never answers (timeouts), and a port with nobody listening (refusals).
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace qf::test {

class BlackholeListener {
 public:
  // Listens on `host` ("127.0.0.1" or "::1") on a free port. Accepted
  // connections are read from and discarded, so a client finishes sending
  // and then waits for an answer that never comes.
  explicit BlackholeListener(const std::string& host = "127.0.0.1");
  ~BlackholeListener();  // closes the listener and every connection
  BlackholeListener(const BlackholeListener&) = delete;
  BlackholeListener& operator=(const BlackholeListener&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or "http://[::1]:PORT").
  std::string baseURL() const;
  int acceptedCount() const { return accepted_.load(); }

 private:
  void serve();

  std::string host_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens at the moment of the call.
int closedPort();

}  // namespace qf::test
