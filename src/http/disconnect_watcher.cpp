/*
 * Keeps one epoll set and a map from watch id to callback, and runs a callback at most once, when
 * its socket hangs up. watch() and unwatch() change both while run() waits on the watcher's own
 * thread; mu_ guards the map and the id counter, and the id carried in an event leads back to its
 * callback. A write to the eventfd, registered under id 0, ends run(). If either descriptor cannot
 * be created no thread starts, and watch() returns 0.
 */
#include "http/disconnect_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace qf::http {

namespace {
constexpr std::uint64_t kWakeId = 0;  // watch ids start at 1
}

DisconnectWatcher::DisconnectWatcher() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0) {
    logf("http: disconnect watcher unavailable: %s", std::strerror(errno));
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { run(); });
}

DisconnectWatcher::~DisconnectWatcher() {
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

void DisconnectWatcher::stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
}

std::uint64_t DisconnectWatcher::watch(int fd, Callback onHangup) {
  if (!thread_.joinable()) return 0;
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = nextId_++;
    // Stored before the socket joins the epoll set: a peer already gone can be reported at once,
    // and run() drops an event whose id it does not find, which one-shot mode would not repeat.
    callbacks_.emplace(id, std::move(onHangup));
  }
  epoll_event ev{};
  // One-shot: a hung-up socket stays hung up, and would otherwise be
  // reported again on every wait.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard<std::mutex> lk(mu_);
    callbacks_.erase(id);
    return 0;
  }
  return id;
}

void DisconnectWatcher::unwatch(int fd, std::uint64_t id) {
  if (id == 0) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> lk(mu_);
  callbacks_.erase(id);
}

void DisconnectWatcher::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logf("http: disconnect watcher stopped: %s", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      Callback cb;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = callbacks_.find(id);
        if (it == callbacks_.end()) continue;  // unwatched meanwhile
        // Taken out under the lock but called after it is released, so a callback may itself call
        // watch() or unwatch(), which lock mu_ too.
        cb = std::move(it->second);
        callbacks_.erase(it);
      }
      bool full = events[i].events & (EPOLLHUP | EPOLLERR);
      cb(full ? Hangup::Full : Hangup::ReadSide);
    }
  }
}

}  // namespace qf::http
