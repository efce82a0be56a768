// Buffered reading and whole writes on one blocking socket. Every wait
// happens in poll() with a deadline, so a connection costs no wake-ups while
// it waits and no peer can hold a wait open for ever; another thread ends any
// wait by shutting the socket down.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qf::http {

class ConnIO {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Fill { Data, Timeout, Closed };

  // sendStallLimit: how long a send may wait for the peer to take any byte.
  // waitingSince, when given, holds the start of the wait on the peer in
  // progress (Clock ticks) and 0 while there is none, so the server can tell
  // a connection whose peer stalls from one that is working.
  ConnIO(int fd, Clock::duration sendStallLimit, std::atomic<Clock::rep>* waitingSince = nullptr)
      : fd_(fd), sendStallLimit_(sendStallLimit), waitingSince_(waitingSince) {}

  int fd() const { return fd_; }

  // Reads whatever arrives next into the buffer, waiting at most until
  // `deadline`. Closed on end of stream or error.
  Fill fill(Clock::time_point deadline);

  std::string_view buffered() const { return std::string_view(buf_).substr(start_); }
  void consume(size_t n);

  // Up to len bytes from the buffer, or straight from the socket when the
  // buffer is empty; 0 on end of stream, -1 on error or when nothing arrived
  // by the deadline.
  long long readSome(char* dst, size_t len, Clock::time_point deadline);

  // Sends every byte of the parts in order (one system call when the kernel
  // takes them all); at most eight parts. False when the peer is gone or
  // took nothing for the send stall limit.
  bool sendAll(std::initializer_list<std::string_view> parts);

  // Half-closes, then reads and discards what the peer still sends for a
  // short while, so the kernel does not answer unread input with a reset that
  // could destroy the answer just written.
  void lingerBeforeClose();

 private:
  // Waits until the socket is ready for `events` or the deadline passes;
  // false on timeout. Errors count as ready: the next call reports them.
  bool waitFor(short events, Clock::time_point deadline);

  int fd_;
  Clock::duration sendStallLimit_;
  std::atomic<Clock::rep>* waitingSince_;
  std::string buf_;
  size_t start_ = 0;
};

}  // namespace qf::http
