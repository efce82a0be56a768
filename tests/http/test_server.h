// A Server on an ephemeral loopback port, served on its own thread for the
// length of a test and shut down at the end of the scope.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "http/server.h"

namespace qf::http::test {

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions opts = {}, const std::string& listenAddr = "127.0.0.1:0")
      : server(std::move(handler), opts) {
    Result<Listener> listener = listenTCP(listenAddr);
    listenError = listener.err;
    if (listenError) return;
    const int fd = listener.value().fd;
    addr = listener.value().addr;
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    serving = std::thread([this, fd] { serveResult = server.serve(fd); });
  }
  ~TestServer() { stop(std::chrono::milliseconds(0)); }

  // Shuts down with the given grace and waits for serve() to return.
  Error stop(std::chrono::milliseconds grace) {
    Error e = server.shutdown(grace);
    if (serving.joinable()) serving.join();
    return e;
  }

  Server server;
  std::string addr;
  int port = 0;
  Error listenError;
  Error serveResult;

 private:
  std::thread serving;
};

}  // namespace qf::http::test
