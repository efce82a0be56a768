// The watcher: what the library does not do for connections. A head must
// arrive whole within the head limit from its first byte (the library's
// timer restarts with every byte); a client that hangs up while its request
// waits ends the request's context; past the connection limit, connections
// that only hold a slot are closed. One thread, asleep in epoll until the
// next head deadline, a socket event or a wake-up. A later head's first
// byte is seen when the watcher wakes before the library's thread reads it;
// else the head counts from its request line.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "http/server_impl.h"

namespace qf::http {

namespace {

using Clock = std::chrono::steady_clock;

// A client that keeps its handler waiting this long, or has taken this long
// over a head, only holds its slot; so does one without a request line
// kSilentAfter after the listener handed it over (once bytes came, or after
// a silent second), as a request line that came is read at once.
constexpr auto kStalledAfter = std::chrono::milliseconds(1000);
constexpr auto kSilentAfter = std::chrono::milliseconds(100);
// Past the limit while nothing can be freed yet, how often to look again.
constexpr int kRecheckMs = 100;

}  // namespace

void Server::Impl::watch(ConnRecord& rec, std::uint32_t events) {
  if (rec.fd < 0 || (events == 0 ? !rec.inEpoll : events == rec.watched)) return;
  epoll_event ev{};
  // One-shot: a hung-up socket stays hung up, and would otherwise be
  // reported again on every wait. A socket that fired stays in the set.
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = rec.id;
  int op = events == 0 ? EPOLL_CTL_DEL : rec.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  bool done = ::epoll_ctl(epollFd_, op, rec.fd, &ev) == 0;
  rec.inEpoll = events == 0 ? false : rec.inEpoll || done;
  rec.watched = done ? events : 0;
}

void Server::Impl::cutOff(ConnRecord& rec) {
  rec.cutOff = true;
  ::shutdown(rec.fd, SHUT_RDWR);
  if (rec.exchange) rec.exchange->release(false);
}

bool Server::Impl::atLimit() const {
  return !closing && std::count_if(conns.begin(), conns.end(), [](auto& kv) { return !kv.second->cutOff; }) >=
                         static_cast<std::ptrdiff_t>(connLimit);
}

bool Server::Impl::reclaimOne(MHD_Connection* spare) {
  auto now = Clock::now();
  ConnRecord* pick = nullptr;
  Clock::time_point pickSince = Clock::time_point::max();
  for (auto& [c, rec] : conns) {
    if (c == spare || rec->cutOff) continue;
    Clock::time_point since = rec->since;
    if (rec->phase == ConnRecord::Phase::Head && now - since < (rec->sentNothing ? kSilentAfter : kStalledAfter))
      continue;
    if (rec->phase == ConnRecord::Phase::Active) {
      auto waiting = rec->exchange ? rec->exchange->waitingSince.load(std::memory_order_relaxed) : 0;
      since = Clock::time_point(Clock::duration(waiting));
      if (waiting == 0 || now - since < kStalledAfter) continue;
    }
    if (since < pickSince) {
      pick = rec.get();
      pickSince = since;
    }
  }
  if (pick) cutOff(*pick);
  return pick != nullptr;
}

void Server::Impl::stirred(std::uint64_t id, std::uint32_t events) {
  for (auto& [c, rec] : conns) {
    if (rec->id != id || rec->watched == 0) continue;
    rec->watched = 0;  // one-shot: disarmed
    if (rec->phase == ConnRecord::Phase::Idle && (events & EPOLLIN)) {
      rec->phase = ConnRecord::Phase::Head;
      rec->since = Clock::now();
    } else if (rec->phase == ConnRecord::Phase::Active && rec->exchange) {
      rec->exchange->req.ctx.cancel();
      // Gone altogether (reset, or both directions closed): nobody takes
      // the answer either.
      if (events & (EPOLLHUP | EPOLLERR)) rec->exchange->release(false);
    }
    return;
  }
}

void Server::Impl::wakeWatcher() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Server::Impl::keepWatch() {
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = 0;  // connections count from 1
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake);
  std::unique_lock<std::mutex> lk(mu);
  while (!watcherStop_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [c, rec] : conns) {
      if (rec->cutOff || rec->phase != ConnRecord::Phase::Head) continue;
      auto deadline = rec->since + opts.headerTimeout;
      if (deadline <= now)
        cutOff(*rec);
      else
        next = std::min(next, deadline);
    }
    watcherNext_ = next;
    int timeout = next == Clock::time_point::max()
                      ? -1
                      : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    // Past the limit, slots held without use are freed as they become so,
    // before the library's own limit turns newcomers away.
    while (atLimit() && reclaimOne(nullptr)) {
    }
    if (atLimit()) timeout = timeout < 0 ? kRecheckMs : std::min(timeout, kRecheckMs);
    lk.unlock();
    epoll_event events[64];
    int n = ::epoll_wait(epollFd_, events, 64, timeout);
    std::uint64_t drained;
    (void)!::read(wakeFd_, &drained, sizeof drained);
    lk.lock();
    for (int i = 0; i < n; ++i)
      if (events[i].data.u64 != 0) stirred(events[i].data.u64, events[i].events);
  }
}

}  // namespace qf::http
