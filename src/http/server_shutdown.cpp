// Stopping: a graceful shutdown that refuses newcomers at once, ends idle
// connections, lets requests in progress run up to the grace, then cancels
// them; and the library's daemon stopped only once no handler can resume a
// connection any more.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "http/server_impl.h"

namespace qf::http {

namespace {

using Clock = std::chrono::steady_clock;

// After the grace period, cancelled handlers get this long to return before
// shutdown stops waiting for them.
constexpr auto kAfterCancel = std::chrono::milliseconds(1000);

}  // namespace

void Server::Impl::stopDaemon() {
  MHD_Daemon* d = nullptr;
  std::thread keeper;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (stopped) return;
    stopped = true;
    keeperStop_ = true;
    d = daemon;
    keeper = std::move(keeper_);
  }
  wakeKeeper();
  if (keeper.joinable()) keeper.join();
  // The library ends the process when it is stopped with a connection still
  // suspended. No handler runs any more, so none should be; should one be
  // all the same, it is resumed, and the daemon stopped only once the
  // library has ended its request (a resume still under way as the daemon
  // stops upsets the library as well). No request is suspended again.
  std::vector<std::shared_ptr<Exchange>> held;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& [c, rec] : conns)
      if (rec->exchange) held.push_back(rec->exchange);
  }
  std::vector<std::shared_ptr<Exchange>> resumed;
  for (auto& x : held)
    if (x->abandon()) resumed.push_back(x);
  for (auto& x : resumed) x->waitCompleted(kAfterCancel);
  if (d) MHD_stop_daemon(d);
  std::lock_guard<std::mutex> lk(mu);
  if (quiescedFd_ >= 0) ::close(quiescedFd_);
  quiescedFd_ = -1;
  daemon = nullptr;
  cv.notify_all();
}

Error Server::Impl::shutdown(std::chrono::milliseconds grace) {
  auto deadline = Clock::now() + grace;
  std::unique_lock<std::mutex> lk(mu);
  bool first = !closing.exchange(true);
  cv.notify_all();
  if (first && daemon) {
    // No new connections; the listener goes now, so a client that comes
    // later is refused rather than left waiting.
    MHD_socket fd = MHD_quiesce_daemon(daemon);
    if (fd != MHD_INVALID_SOCKET) {
      keeperStop_ = true;
      std::thread keeper = std::move(keeper_);
      lk.unlock();
      wakeKeeper();
      if (keeper.joinable()) keeper.join();
      // Refused from now on; closed only once the library has stopped, as
      // its thread may still be taking it out of its epoll set.
      ::shutdown(fd, SHUT_RDWR);
      lk.lock();
      quiescedFd_ = fd;
    }
  }
  // Connections without a request in progress end now.
  for (auto& [c, rec] : conns) {
    if (rec->phase == ConnRecord::Phase::Active || rec->cutOff) continue;
    rec->cutOff = true;
    ::shutdown(rec->fd, SHUT_RDWR);
  }
  // A request is done once its answer has gone out, which is after its
  // handler has returned.
  auto requestsDone = [&] {
    if (!running.empty()) return false;
    for (auto& [c, rec] : conns)
      if (rec->phase == ConnRecord::Phase::Active && !rec->cutOff) return false;
    return true;
  };
  bool inTime = cv.wait_until(lk, deadline, requestsDone);
  if (!inTime) {
    std::vector<std::shared_ptr<Exchange>> stuck(running.begin(), running.end());
    for (auto& [c, rec] : conns) {
      if (rec->cutOff) continue;
      rec->cutOff = true;
      ::shutdown(rec->fd, SHUT_RDWR);
    }
    lk.unlock();
    for (auto& x : stuck) {
      x->gone = true;
      {
        std::lock_guard<std::mutex> g(x->mu);
        x->cv.notify_all();
      }
      x->req.ctx.cancel();
      if (x->fd >= 0) ::shutdown(x->fd, SHUT_RDWR);
    }
    lk.lock();
    cv.wait_for(lk, kAfterCancel, [&] { return running.empty(); });
  }
  bool allEnded = running.empty();
  lk.unlock();
  // The library must not be stopped while a handler may still resume its
  // connection; the destructor does it once the last one has ended.
  if (allEnded) stopDaemon();
  if (!inTime) return Error("requests still running when the grace ran out", ErrorKind::Timeout);
  return {};
}

void Server::Impl::waitForHandlers() {
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return running.empty() && !serving; });
  }
  stopDaemon();
}

}  // namespace qf::http
