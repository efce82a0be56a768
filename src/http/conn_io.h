// Buffered reading and whole writes on one blocking TCP socket. Waits happen
// in poll() with the time that is left, so a connection costs no wake-ups
// while it waits; another thread ends any wait by shutting the socket down.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qf::http {

class ConnIO {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Fill { Data, Timeout, Closed };

  explicit ConnIO(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  // Reads whatever arrives next into the buffer, waiting at most until
  // `deadline` (forever without one). Closed on end of stream or error.
  Fill fill(std::optional<Clock::time_point> deadline);

  std::string_view buffered() const { return std::string_view(buf_).substr(start_); }
  void consume(size_t n);

  // Up to len bytes from the buffer, or straight from the socket when the
  // buffer is empty; 0 on end of stream, -1 on error. Waits without limit.
  long long readSome(char* dst, size_t len);

  // Sends every byte of the parts in order (one system call when the kernel
  // takes them all); at most eight parts. False when the peer is gone.
  bool sendAll(std::initializer_list<std::string_view> parts);

  // Half-closes, then reads and discards what the peer still sends for a
  // short while, so the kernel does not answer unread input with a reset that
  // could destroy the answer just written.
  void lingerBeforeClose();

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;
};

}  // namespace qf::http
