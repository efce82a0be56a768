// The watcher: what the library does not do for connections. A head must
// arrive whole within the head limit, counted from its first byte (the
// library's own timer restarts with every byte, so a head sent a byte at a
// time would hold its connection for ever); a client that hangs up while its
// request waits ends the request's context; and past the connection limit
// (below the library's, where it turns newcomers away), connections that
// only hold a slot are closed, the longest-held first. One thread, which sleeps in epoll until
// the next head deadline, a socket event or a wake-up, and never while
// nothing is due.
//
// The first byte of a later head is seen when the watcher wakes before the
// library's thread has read it; a head whose bytes the library took first
// counts from its request line.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "http/server_impl.h"

namespace qf::http {

namespace {

using Clock = std::chrono::steady_clock;

// A client that keeps its handler waiting this long, or has taken this long
// over a head, only holds its slot.
constexpr auto kStalledAfter = std::chrono::milliseconds(1000);
// A connection without a request line this long after the listener handed
// it over (once bytes came, or after a silent second) has sent nothing: a
// request line that came is read within microseconds.
constexpr auto kSilentAfter = std::chrono::milliseconds(100);
// Past the limit while nothing can be freed yet, how often to look again.
constexpr int kRecheckMs = 100;

}  // namespace

void Server::Impl::watch(ConnRecord& rec, std::uint32_t events) {
  if (rec.watched == events || rec.fd < 0) return;
  epoll_event ev{};
  // One-shot: a hung-up socket stays hung up, and would otherwise be
  // reported again on every wait.
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = rec.id;
  int op = events == 0 ? EPOLL_CTL_DEL : rec.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epollFd_, op, rec.fd, &ev) == 0 || op == EPOLL_CTL_DEL) rec.watched = events;
}

void Server::Impl::cutOff(ConnRecord& rec) {
  rec.cutOff = true;
  ::shutdown(rec.fd, SHUT_RDWR);
  if (rec.exchange) rec.exchange->release(false);
}

bool Server::Impl::atLimit() const {
  size_t live = 0;
  for (const auto& [c, rec] : conns) live += !rec->cutOff;
  return !closing && live >= connLimit;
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
      // A running request is given up only when its client has kept it
      // waiting for a while.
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
