/*
 * Moves bytes over one socket with non-blocking calls and sleeps in waitFor() when the kernel has
 * no data or no room. fill() appends input to buf_ for callers that parse lines or heads, while
 * readSome() hands out that buffer before it touches the socket, which keeps the bytes in order.
 * start_ marks the consumed front of buf_, so a view from buffered() must be taken afresh after
 * fill() or consume().
 */
#include "http/conn_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qf::http {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerMaxBytes = 4 * 1024 * 1024;

}  // namespace

bool ConnIO::waitFor(short events, Clock::time_point deadline) {
  if (waitingSince_) waitingSince_->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  bool ready = false;
  for (;;) {
    auto left = deadline - Clock::now();
    // An expired deadline returns false without polling, even if the socket is ready.
    if (left <= Clock::duration::zero()) break;
    // Round up so the wait never ends just before the deadline and spins.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    int timeoutMs = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    // After EINTR the loop polls again with the time left, so signals do not extend the wait.
    if (r > 0 || (r < 0 && errno != EINTR)) {
      ready = true;
      break;
    }
  }
  if (waitingSince_) waitingSince_->store(0, std::memory_order_relaxed);
  return ready;
}

ConnIO::Fill ConnIO::fill(Clock::time_point deadline) {
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > kReadChunk && start_ * 2 > buf_.size()) {
    // Compacts only when the consumed front exceeds 64 KiB and outweighs the rest, so less is
    // moved than freed: with 100 KiB of 150 consumed, 50 KiB move.
    buf_.erase(0, start_);
    start_ = 0;
  }
  for (;;) {
    // Usually nothing is there yet: wait first rather than try a read.
    if (!waitFor(POLLIN, deadline)) return Fill::Timeout;
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n = ::recv(fd_, buf_.data() + old, kReadChunk, MSG_DONTWAIT);
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) return Fill::Data;
    if (n == 0) return Fill::Closed;
    // A wake-up that brought no data goes back to waiting under the same deadline.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Fill::Closed;
  }
}

void ConnIO::consume(size_t n) {
  start_ += n;
  if (start_ >= buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
}

long long ConnIO::readSome(char* dst, size_t len, Clock::time_point deadline) {
  // Returns 0 just like end of stream, so a caller that must tell them apart has to ask for at
  // least one byte.
  if (len == 0) return 0;
  std::string_view have = buffered();
  if (!have.empty()) {
    size_t n = std::min(len, have.size());
    std::memcpy(dst, have.data(), n);
    consume(n);
    return static_cast<long long>(n);
  }
  // A body usually streams in: read first, wait only when nothing is there.
  for (;;) {
    ssize_t n = ::recv(fd_, dst, len, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!waitFor(POLLIN, deadline)) return -1;
  }
}

bool ConnIO::sendAll(std::initializer_list<std::string_view> parts) {
  constexpr int kMaxParts = 8;
  iovec iov[kMaxParts];
  int count = 0;
  for (std::string_view part : parts)
    if (!part.empty() && count < kMaxParts) iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  int first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(count - first);
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The stall limit starts anew for each wait, so a slow peer that keeps taking bytes is not
      // cut off.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, Clock::now() + sendStallLimit_)) continue;
      return false;
    }
    // Skips the parts sent whole and trims the one cut short: for parts of 100 and 50 bytes with
    // 120 sent, the next call starts 20 bytes into the second with 30 left.
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void ConnIO::lingerBeforeClose() {
  ::shutdown(fd_, SHUT_WR);
  // One deadline covers the whole loop, so a trickling peer cannot prolong it, and the byte cap
  // stops a fast one.
  auto deadline = Clock::now() + kLinger;
  char sink[16 * 1024];
  size_t discarded = 0;
  while (discarded < kLingerMaxBytes && waitFor(POLLIN, deadline)) {
    ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (n > 0) discarded += static_cast<size_t>(n);
  }
}

}  // namespace qf::http
