#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "http/net_addr.h"
#include "http/server_impl.h"

namespace qf::http {

namespace {

// After the grace period, cancelled handlers get this long to return before
// shutdown stops waiting for them.
constexpr auto kAfterCancel = std::chrono::milliseconds(1000);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);
// A loopback client sends a head at once and takes an answer as it comes;
// one that keeps the server waiting this long is stalled.
constexpr auto kStalledAfter = std::chrono::milliseconds(1000);
// How often a newcomer waiting for a slot looks for stalled connections.
constexpr auto kStallCheck = std::chrono::milliseconds(100);

// accept() failures that concern only the connection being accepted.
bool isTransientAcceptError(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: worth retrying after a pause.
bool isResourceAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool hasUnreadInput(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// Whether a connection holds its slot without using it: kept alive and idle,
// waiting on a peer that neither sends nor takes anything, or still without
// a whole head long after it began (a client dribbling one a byte at a
// time). A connection with unread input is not stalled: its thread is only
// behind.
bool isStalled(const ConnState& c, ConnState::Clock::time_point now) {
  using Phase = ConnState::Phase;
  if (c.phase == Phase::Idle) return true;
  ConnState::Clock::rep since = c.waitingSince.load(std::memory_order_relaxed);
  if (since != 0 && now - ConnState::Clock::time_point(ConnState::Clock::duration(since)) >= kStalledAfter)
    return true;
  return (c.phase == Phase::New || c.phase == Phase::Head) && now - c.phaseSince >= kStalledAfter &&
         !hasUnreadInput(c.fd);
}

}  // namespace

Server::Impl::Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) logf("http: eventfd: %s", std::strerror(errno));
}

Server::Impl::~Impl() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Error Server::Impl::serve(int listenFd) {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (serving) {
      ::close(listenFd);
      return Error("http: server is already serving");
    }
    if (closing) {
      ::close(listenFd);
      return {};
    }
    if (wakeFd_ < 0) {
      ::close(listenFd);
      return Error("http: cannot watch for shutdown");
    }
    serving = true;
  }
  // Non-blocking, so a connection that vanishes between poll and accept
  // cannot leave accept() stuck where shutdown cannot reach it.
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);

  Error err;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    if (backoff.count() > 0) {
      // Pending connections keep the listener readable; pause on the wake-up alone.
      pollfd wake{wakeFd_, POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(backoff.count())) > 0) break;
    } else {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        err = Error(std::string("http: poll: ") + std::strerror(errno));
        break;
      }
      if (fds[1].revents) break;
    }
    if (!waitForSlot()) break;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (isTransientAcceptError(e) || e == EWOULDBLOCK) continue;
      if (isResourceAcceptError(e)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, kMaxAcceptBackoff);
        logf("http: Accept error: %s; retrying in %lldms", std::strerror(e), static_cast<long long>(backoff.count()));
        continue;
      }
      err = Error(std::string("accept tcp: ") + std::strerror(e));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    // Each flush must reach the client at once, not wait for more bytes.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    startConnection(fd, formatSocketAddress(reinterpret_cast<sockaddr*>(&peer)));
  }
  ::close(listenFd);
  std::lock_guard<std::mutex> lk(mu);
  serving = false;
  cv.notify_all();
  return err;
}

bool Server::Impl::waitForSlot() {
  std::unique_lock<std::mutex> lk(mu);
  while (!closing && liveThreads >= opts.maxConnections) {
    // A newcomer waits while every slot is taken, but not behind connections
    // that only hold one: otherwise a few hundred clients that stall would
    // lock everyone else out for as long as the time limits let them.
    reclaimStalled();
    cv.wait_for(lk, kStallCheck);
  }
  return !closing;
}

void Server::Impl::reclaimStalled() {
  auto now = ConnState::Clock::now();
  for (const auto& c : conns)
    if (isStalled(*c, now)) ::shutdown(c->fd, SHUT_RDWR);
}

void Server::Impl::startConnection(int fd, std::string remoteAddr) {
  auto c = std::make_shared<ConnState>(fd, std::move(remoteAddr));
  std::unique_lock<std::mutex> lk(mu);
  if (closing) {
    lk.unlock();
    ::close(fd);
    return;
  }
  conns.insert(c);
  ++liveThreads;
  try {
    // Holding mu until c->thread is stored: connectionDone takes mu first.
    c->thread = std::thread([this, c] {
      try {
        serveConnection(*this, c);
      } catch (const std::exception& e) {
        logf("http: connection from %s failed: %s", c->remoteAddr.c_str(), e.what());
      } catch (...) {
        logf("http: connection from %s failed", c->remoteAddr.c_str());
      }
      connectionDone(c);
    });
  } catch (const std::system_error& e) {
    conns.erase(c);
    --liveThreads;
    cv.notify_all();
    lk.unlock();
    ::close(fd);
    logf("http: no thread for a connection: %s", e.what());
  }
}

bool Server::Impl::beginRequest(ConnState& c, Context& ctx) {
  std::lock_guard<std::mutex> lk(mu);
  if (closing) return false;
  c.phase = ConnState::Phase::Head;
  c.phaseSince = ConnState::Clock::now();
  c.requestCtx = Context::background().withCancel();
  ctx = c.requestCtx;
  return true;
}

void Server::Impl::beginHandler(ConnState& c) {
  std::lock_guard<std::mutex> lk(mu);
  c.phase = ConnState::Phase::Active;
  c.phaseSince = ConnState::Clock::now();
}

bool Server::Impl::endRequest(ConnState& c) {
  std::lock_guard<std::mutex> lk(mu);
  if (closing) return false;
  c.phase = ConnState::Phase::Idle;
  c.phaseSince = ConnState::Clock::now();
  cv.notify_all();  // serve() may be waiting for an idle connection to reclaim
  return true;
}

void Server::Impl::connectionDone(const std::shared_ptr<ConnState>& c) {
  {
    std::lock_guard<std::mutex> lk(mu);
    conns.erase(c);
  }
  // Closed only once no one else can shut it down, so the number is never
  // reused under a stale reference.
  ::close(c->fd);
  std::thread previous;
  {
    std::lock_guard<std::mutex> lk(mu);
    previous = std::exchange(lastFinished, std::move(c->thread));
    --liveThreads;
    cv.notify_all();
  }
  if (previous.joinable()) previous.join();
}

void Server::Impl::giveUpOnActive(std::unique_lock<std::mutex>& lk) {
  std::vector<Context> running;
  for (const auto& c : conns) {
    c->gone = true;
    running.push_back(c->requestCtx);
    ::shutdown(c->fd, SHUT_RDWR);
  }
  // Cancel callbacks run handler code; never under our lock.
  lk.unlock();
  for (auto& ctx : running) ctx.cancel();
  lk.lock();
}

Error Server::Impl::shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock<std::mutex> lk(mu);
  if (!closing.exchange(true) && wakeFd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // Connections without a request end now; their threads see end of stream
  // and return.
  for (const auto& c : conns)
    if (c->phase == ConnState::Phase::New || c->phase == ConnState::Phase::Idle) ::shutdown(c->fd, SHUT_RDWR);
  cv.notify_all();
  cv.wait(lk, [&] { return !serving; });
  bool inTime = cv.wait_until(lk, deadline, [&] { return liveThreads == 0; });
  if (!inTime) {
    giveUpOnActive(lk);
    cv.wait_for(lk, kAfterCancel, [&] { return liveThreads == 0; });
  }
  bool allEnded = liveThreads == 0;
  std::thread last = allEnded ? std::move(lastFinished) : std::thread();
  lk.unlock();
  if (last.joinable()) last.join();
  if (!inTime) return Error("requests still running when the grace ran out", ErrorKind::Timeout);
  return {};
}

void Server::Impl::waitForConnections() {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return liveThreads == 0 && !serving; });
  std::thread last = std::move(lastFinished);
  lk.unlock();
  if (last.joinable()) last.join();
}

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), opts)) {}

Server::~Server() {
  impl_->shutdown(std::chrono::milliseconds(0));
  impl_->waitForConnections();
}

Error Server::serve(int listenFd) { return impl_->serve(listenFd); }

Error Server::shutdown(std::chrono::milliseconds grace) { return impl_->shutdown(grace); }

size_t Server::openConnections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace qf::http
