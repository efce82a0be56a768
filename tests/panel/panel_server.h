// A panel handler served by the real HTTP server on a free loopback port for
// the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/server.h"
#include "panel/router.h"

namespace qf::test {

class PanelServer {
 public:
  explicit PanelServer(http::Handler handler, http::ServerOptions opts = {})
      : server_(std::move(handler), std::move(opts)) {
    Result<Listener> listener = listenTCP("127.0.0.1:0");
    if (listener.err) {
      ADD_FAILURE() << listener.err.text();
      return;
    }
    addr_ = listener.value().addr;
    thread_ = std::thread([this, fd = listener.value().fd] { server_.serve(fd); });
  }
  ~PanelServer() {
    server_.shutdown(std::chrono::seconds(3));
    if (thread_.joinable()) thread_.join();
  }
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // "127.0.0.1:PORT"
  const std::string& addr() const { return addr_; }
  std::string port() const { return addr_.substr(addr_.rfind(':') + 1); }
  std::string url(const std::string& target) const { return "http://" + addr_ + target; }
  http::Server& server() { return server_; }

 private:
  http::Server server_;
  std::string addr_;
  std::thread thread_;
};

}  // namespace qf::test
