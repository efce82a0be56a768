// Notices clients that hang up while their request lasts, even when the
// handler never touches the socket. One thread waits in epoll without a
// timeout on the sockets of requests handed to a worker (hang-up and error
// events only, so unread request bytes do not wake it).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qf::http {

class DisconnectWatcher {
 public:
  // What the peer did: closed its sending side only, or the connection is
  // gone altogether (reset or both directions closed).
  enum class Hangup { ReadSide, Full };
  using Callback = std::function<void(Hangup)>;

  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Calls onHangup once, on the watcher thread, when the peer of fd hangs up
  // (at once if it already has). Returns an id for unwatch; 0 on failure.
  std::uint64_t watch(int fd, Callback onHangup);
  // Stops watching before fd is closed. A callback already running may still
  // finish after this returns, so it must hold what it touches.
  void unwatch(int fd, std::uint64_t id);
  // Ends the watcher's thread once any callback under way has returned; no
  // callback runs after this. Also done by the destructor.
  void stop();

 private:
  void run();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, Callback> callbacks_;
  std::thread thread_;
};

}  // namespace qf::http
