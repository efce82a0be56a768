// Stopping. Nothing is ever suspended, so the library's daemon can be
// stopped as soon as no connection's thread is held by a wait of ours, even
// while a handler that ignores its context still runs.
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "http/server_impl.h"

namespace qf::http {

namespace {

using Clock = std::chrono::steady_clock;

// After the grace, cancelled handlers get this long to return.
constexpr auto kAfterCancel = std::chrono::milliseconds(1000);

}  // namespace

void Server::Impl::stopDaemon() {
  std::unique_lock<std::mutex> lk(mu);
  // One caller stops the library; any other waits until it has.
  if (std::exchange(stopping_, true)) return cv.wait(lk, [&] { return stopped_; });
  MHD_Daemon* d = std::exchange(daemon, nullptr);
  const int listener = std::exchange(quiescedFd_, -1);
  watcherStop_ = true;
  std::thread watcher = std::move(watcher_);
  lk.unlock();
  wakeWatcher();
  if (watcher.joinable()) watcher.join();
  // Joins the connections' threads, which no wait of ours holds any more.
  if (d) MHD_stop_daemon(d);
  if (listener >= 0) ::close(listener);
  lk.lock();
  stopped_ = true;
  cv.notify_all();
}

Error Server::Impl::shutdown(std::chrono::milliseconds grace) {
  auto deadline = Clock::now() + grace;
  std::unique_lock<std::mutex> lk(mu);
  bool first = !closing.exchange(true);
  cv.notify_all();
  // No new connections: the listener is refused from now on rather than
  // left waiting; it is closed once the library has stopped.
  if (first && daemon && (quiescedFd_ = MHD_quiesce_daemon(daemon)) != MHD_INVALID_SOCKET)
    ::shutdown(quiescedFd_, SHUT_RDWR);
  for (auto& [c, rec] : conns) {
    if (rec->phase != ConnRecord::Phase::Active && !rec->cutOff) cutOff(*rec);
    // A stream without a length has no end to wait for.
    if (rec->exchange && rec->exchange->openEnded) rec->exchange->req.ctx.cancel();
  }
  // Done once every answer has gone out (after its handler has returned).
  auto requestsDone = [&] {
    if (!running.empty()) return false;
    for (auto& [c, rec] : conns)
      if (rec->phase == ConnRecord::Phase::Active && !rec->cutOff) return false;
    return true;
  };
  bool inTime = cv.wait_until(lk, deadline, requestsDone);
  if (!inTime) {
    for (auto& [c, rec] : conns)
      if (!rec->cutOff) cutOff(*rec);
    for (const auto& x : running) x->req.ctx.cancel();
    cv.wait_for(lk, kAfterCancel, [&] { return running.empty(); });
  }
  // No connection's thread waits for a handler still running, which writes
  // to nobody from here on.
  for (const auto& x : running) x->release(false);
  lk.unlock();
  stopDaemon();
  if (!inTime) return Error("requests still running when the grace ran out", ErrorKind::Timeout);
  return {};
}

void Server::Impl::waitForHandlers() {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return running.empty() && !serving; });
}

}  // namespace qf::http
