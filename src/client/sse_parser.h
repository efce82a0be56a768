// Turns the server's event stream into messages, one per "data:" line; CR,
// LF and CR LF all end a line, so no message holds a line break.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "client/client.h"

namespace qf {

inline constexpr size_t kSseMaxLine = 1 << 20;  // line end included
inline constexpr size_t kSseFirstBuffer = 16 << 10;

// Reads messages off the stream on the caller's thread. The reader starts
// no thread and hands nothing over: a consumer that must pass messages to
// another thread, as the panel's event relay does, takes with
// nextReadAlready() every message the last read brought and passes them on
// together, one hand-over per read rather than per message. A read that fails (the stream broken or closed
// underneath, a line over kSseMaxLine) ends the messages and is logged once
// as "ParseSSE: scanner error: <why>"; the stream's normal end is not logged.
// When ctx is cancelled, the stream is closed, so that a read waiting on a
// silent server returns; otherwise closing the stream is the caller's job.
class SseReader {
 public:
  ~SseReader();
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;

  // The next message, or nullopt once the stream has ended (failure() is
  // empty) or failed (failure() says why).
  std::optional<std::string> next() { return take(true); }
  // The next message among the bytes already read, without reading the
  // stream; nullopt when none is complete yet (or the stream is over).
  std::optional<std::string> nextReadAlready() { return take(false); }
  const std::string& failure() const { return failure_; }

 private:
  friend SseReader ParseSSE(std::shared_ptr<ResponseStream> stream, const Context& ctx);
  SseReader(std::shared_ptr<ResponseStream> stream, const Context& ctx);

  std::optional<std::string> take(bool mayRead);
  void fail(std::string why);

  std::shared_ptr<ResponseStream> stream_;
  Context ctx_;
  std::uint64_t closeOnCancel_;
  std::vector<char> buf_;  // grows up to kSseMaxLine, which bounds one line
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  std::string failure_;
};

// Starts reading the stream's messages under ctx.
SseReader ParseSSE(std::shared_ptr<ResponseStream> stream, const Context& ctx);

// The message of one line, or "" when the line carries none.
std::string sseMessageOfLine(std::string_view line);

}  // namespace qf
