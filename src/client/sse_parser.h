// Turns the server's event stream into messages, one per "data:" line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/handoff.h"
#include "client/client.h"

namespace qf {

inline constexpr size_t kSseMaxLine = 1 << 20;  // line end included
inline constexpr size_t kSseFirstBuffer = 16 << 10;

// Reads messages off the stream on the caller's thread, one at a time: a
// consumer that handles each message itself needs no thread of its own and
// no hand-over per message.
class SseReader {
 public:
  explicit SseReader(std::shared_ptr<ResponseStream> stream);

  // The next message, or nullopt once the stream has ended (failure() is
  // empty) or failed (failure() says why, for the scanner's log line).
  std::optional<std::string> next() { return take(true); }
  const std::string& failure() const { return failure_; }
  // The next message among the bytes already read, without reading the
  // stream; nullopt when none is complete yet (or the stream is over).
  std::optional<std::string> nextReadAlready() { return take(false); }

 private:
  std::optional<std::string> take(bool mayRead);

  std::shared_ptr<ResponseStream> stream_;
  std::vector<char> buf_;  // grows up to kSseMaxLine, which bounds one line
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  std::string failure_;
};

class SseParser {
 public:
  // Starts parsing on a thread of its own. Each message waits in messages()
  // until it is taken; when ctx ends (the consumer has gone), the parser stops
  // handing over, closes the stream and the queue, and ends.
  SseParser(std::shared_ptr<ResponseStream> stream, Context ctx);
  // Closes the stream and waits for the parser thread.
  ~SseParser();
  SseParser(const SseParser&) = delete;
  SseParser& operator=(const SseParser&) = delete;

  Handoff<std::string>& messages() { return queue_; }

 private:
  void run();

  std::shared_ptr<ResponseStream> stream_;
  Context ctx_;
  Handoff<std::string> queue_;
  std::thread thread_;
};

inline std::unique_ptr<SseParser> ParseSSE(std::shared_ptr<ResponseStream> stream, const Context& ctx) {
  return std::make_unique<SseParser>(std::move(stream), ctx);
}

// The message of one line, or "" when the line carries none.
std::string sseMessageOfLine(std::string_view line);

}  // namespace qf
