// The keeper: what the library does not enforce on connections. A head must
// arrive whole within the head limit, counted from its first byte (the
// library's own timer restarts with every byte, so a head sent a byte at a
// time would hold its connection for ever); a kept-alive connection, a
// head, or a body left to arrive after its handler returned, whose client
// has finished sending is closed (the library misses an end of stream that
// comes with the last bytes); and at the connection limit, where
// the library stops accepting, a newcomer gets the slot of a connection that
// only holds one. It is a thread because it waits on timers and descriptors
// that the library's loop does not let us add; it sleeps until the next
// deadline or a wake-up, and never while nothing is due.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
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
// While a newcomer waits at the limit and nothing can be freed yet, how
// often to look again.
constexpr int kRecheckMs = 100;
// Slots freed at once when newcomers wait at the limit: each cycle of the
// library's loop then accepts a batch, not one.
constexpr int kReclaimBatch = 32;

// Connections in the listener's queue, not yet accepted (a listening TCP
// socket reports its queue length as its unacknowledged count).
int waitingToBeAccepted(int listenFd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    pollfd p{listenFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 ? 1 : 0;
  }
  return static_cast<int>(info.tcpi_unacked);
}

size_t unreadBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// The client has sent its end of stream and nothing after the bytes the
// library has already taken.
bool finishedSending(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void cutOff(ConnRecord& rec) {
  rec.cutOff = true;
  ::shutdown(rec.fd, SHUT_RDWR);
}

}  // namespace

bool Server::Impl::atLimit() const {
  size_t live = 0;
  for (const auto& [c, rec] : conns)
    if (!rec->cutOff) ++live;
  return !closing && live >= connLimit;
}

void Server::Impl::makeRoom(MHD_Connection* c) {
  if (!atLimit()) return;
  for (int i = 0, n = std::min(waitingToBeAccepted(listenFd_), kReclaimBatch); i < n && reclaimOne(c); ++i) {
  }
  wakeKeeper();  // it watches for newcomers while at the limit
}

bool Server::Impl::reclaimOne(MHD_Connection* spare) {
  auto now = Clock::now();
  ConnRecord* pick = nullptr;
  Clock::time_point pickSince = Clock::time_point::max();
  for (auto& [c, rec] : conns) {
    if (c == spare || rec->cutOff || rec->fd < 0) continue;
    Clock::time_point since = rec->since;
    switch (rec->phase) {
      case ConnRecord::Phase::Idle:
        break;
      case ConnRecord::Phase::New:
        // The listener hands over a connection once bytes have come, or
        // after a silent second: one with bytes still unread is a request
        // on its way, one without has sent nothing (or a broken start).
        if (unreadBytes(rec->fd) > 0) continue;
        break;
      case ConnRecord::Phase::Head:
        if (now - since < kStalledAfter) continue;
        break;
      case ConnRecord::Phase::Active: {
        // A running request is given up only when its client has kept it
        // waiting for a while.
        auto waiting = rec->exchange ? rec->exchange->waitingSince.load(std::memory_order_relaxed) : 0;
        if (waiting == 0) continue;
        since = Clock::time_point(Clock::duration(waiting));
        if (now - since < kStalledAfter) continue;
        break;
      }
    }
    if (since < pickSince) {
      pick = rec.get();
      pickSince = since;
    }
  }
  if (!pick) return false;
  cutOff(*pick);
  return true;
}

Clock::time_point Server::Impl::lookAtQuiet(ConnRecord& rec, Clock::time_point now) {
  if (rec.quietLooked) return Clock::time_point::max();
  if (now - rec.since < opts.quietAfter) return rec.since + opts.quietAfter;
  rec.quietLooked = true;
  // Quiet for a while, so the library has long served every request it
  // had: whatever the client sent after its end of stream can be no request.
  if (finishedSending(rec.fd)) {
    cutOff(rec);
    return Clock::time_point::max();
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = rec.fd;
  rec.watched = ::epoll_ctl(quietEpoll_, EPOLL_CTL_ADD, rec.fd, &ev) == 0;
  return Clock::time_point::max();
}

Clock::time_point Server::Impl::lookAtAbandonedBody(ConnRecord& rec, Clock::time_point now) {
  const Exchange* x = rec.exchange.get();
  if (!x || !x->handlerReturned || !x->readClosed || x->bodyEnded) return Clock::time_point::max();
  // The rest of the body can never come. What came before the end of
  // stream may still be on its way through the library, so it gets a
  // moment to reach the end of the body first.
  if (rec.leftMidBody == Clock::time_point::max()) rec.leftMidBody = now;
  if (now - rec.leftMidBody < opts.quietAfter) return rec.leftMidBody + opts.quietAfter;
  if (finishedSending(rec.fd)) {
    cutOff(rec);
    return Clock::time_point::max();
  }
  // Bytes the library has yet to read: it will see the end after them.
  return now + opts.quietAfter;
}

void Server::Impl::unwatchQuiet(ConnRecord& rec) {
  if (!rec.watched) return;
  rec.watched = false;
  ::epoll_ctl(quietEpoll_, EPOLL_CTL_DEL, rec.fd, nullptr);
}

void Server::Impl::quietConnectionStirred(int fd, std::uint32_t events) {
  for (auto& [c, rec] : conns) {
    if (rec->fd != fd || !rec->watched) continue;
    unwatchQuiet(*rec);
    if (rec->cutOff || rec->phase != ConnRecord::Phase::Idle) return;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && finishedSending(fd)) {
      cutOff(*rec);
      return;
    }
    rec->phase = ConnRecord::Phase::Head;
    rec->since = Clock::now();
    return;
  }
}

void Server::Impl::wakeKeeper() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Server::Impl::keep() {
  std::unique_lock<std::mutex> lk(mu);
  bool announced = false;  // woken because a head (or a newcomer) began
  while (!keeperStop_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [c, rec] : conns) {
      if (rec->cutOff) continue;
      if (rec->phase == ConnRecord::Phase::Idle) next = std::min(next, lookAtQuiet(*rec, now));
      if (rec->phase == ConnRecord::Phase::Active) next = std::min(next, lookAtAbandonedBody(*rec, now));
      if (rec->phase != ConnRecord::Phase::New && rec->phase != ConnRecord::Phase::Head) continue;
      auto deadline = rec->since + opts.headerTimeout;
      // A head whose client has finished sending can never end; the library
      // may not see that end of stream when it came with the last bytes.
      bool abandoned = now - rec->since >= opts.quietAfter && finishedSending(rec->fd);
      if (deadline <= now || abandoned)
        cutOff(*rec);
      else
        next = std::min({next, deadline, std::max(now, rec->since) + opts.quietAfter});
    }
    // A head or a quiet time announced by the wake-up may already be over,
    // but every one that began before it is due within the shorter limit:
    // looking again then covers them all, and a busy server wakes its keeper
    // once per limit, not once per request.
    if (next == Clock::time_point::max() && announced) next = now + std::min(opts.headerTimeout, opts.quietAfter);
    keeperNext_ = next;
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    bool watchListener = false;
    if (atLimit()) {
      // The library does not accept at its limit; see whether anyone waits.
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && !reclaimOne(nullptr))
        timeout = timeout < 0 ? kRecheckMs : std::min(timeout, kRecheckMs);
      else
        watchListener = true;
    }
    lk.unlock();
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {quietEpoll_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    ::poll(fds, watchListener ? 3 : 2, timeout);
    std::uint64_t drained;
    announced = ::read(wakeFd_, &drained, sizeof drained) == sizeof drained;
    lk.lock();
    if (fds[1].revents) {
      epoll_event events[64];
      int n = ::epoll_wait(quietEpoll_, events, 64, 0);
      for (int i = 0; i < n; ++i) quietConnectionStirred(events[i].data.fd, events[i].events);
    }
    if (watchListener && fds[2].revents && !reclaimOne(nullptr)) {
      // Once reclaimed, the library accepts by itself; give it a moment
      // before looking at the listener again.
      lk.unlock();
      ::poll(fds, 1, kRecheckMs);
      (void)!::read(wakeFd_, &drained, sizeof drained);
      lk.lock();
    }
  }
}

}  // namespace qf::http
