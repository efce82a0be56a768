// The server's shared state: open connections, their phases, and the
// bookkeeping that lets shutdown tell idle connections from busy ones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/context.h"
#include "http/disconnect_watcher.h"
#include "http/server.h"

namespace qf::http {

struct ConnState {
  using Clock = std::chrono::steady_clock;
  // New: no byte yet; Head: a request head is arriving; Active: its handler
  // runs (and its answer completes); Idle: between requests.
  enum class Phase { New, Head, Active, Idle };

  ConnState(int fd, std::string remote) : fd(fd), remoteAddr(std::move(remote)) {}

  const int fd;
  const std::string remoteAddr;
  const Clock::time_point acceptedAt = Clock::now();
  // Set when the peer is gone for good or the server gave up on it; writes
  // stop at once.
  std::atomic<bool> gone{false};
  // When the wait on the peer in progress began (Clock ticks); 0 while the
  // connection's thread is not waiting on it (see ConnIO).
  std::atomic<Clock::rep> waitingSince{0};

  // Guarded by Server::Impl::mu.
  Phase phase = Phase::New;
  Clock::time_point phaseSince = acceptedAt;
  Context requestCtx = Context::background();
  std::thread thread;
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o);
  ~Impl();

  Error serve(int listenFd);
  Error shutdown(std::chrono::milliseconds grace);
  // Waits, without limit, until every connection thread has ended and been joined.
  void waitForConnections();

  // Called on a connection's own thread.
  bool beginRequest(ConnState& c, Context& ctx);  // false: shutting down, close
  void beginHandler(ConnState& c);
  bool endRequest(ConnState& c);                  // false: shutting down, close
  void connectionDone(const std::shared_ptr<ConnState>& c);

  const Handler handler;
  const ServerOptions opts;
  DisconnectWatcher watcher;
  std::atomic<bool> closing{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<ConnState>> conns;
  size_t liveThreads = 0;
  bool serving = false;
  // The most recently ended connection thread; the next one to end joins it,
  // so finished threads never pile up unjoined.
  std::thread lastFinished;

 private:
  // Waits until a new connection may start; false once shutting down.
  bool waitForSlot();
  // Shuts down the connections that hold a slot without using it (under mu).
  void reclaimStalled();
  void startConnection(int fd, std::string remoteAddr);
  void giveUpOnActive(std::unique_lock<std::mutex>& lk);

  int wakeFd_ = -1;  // readable once shutdown has begun
};

// Serves requests on one accepted connection until it should close.
void serveConnection(Server::Impl& srv, const std::shared_ptr<ConnState>& c);

}  // namespace qf::http
