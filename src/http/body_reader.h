// The request body as the handler reads it: Content-Length or chunked,
// decoded on the fly from the connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "http/conn_io.h"
#include "http/request_head.h"

namespace qf::http {

class BodyReader {
 public:
  using Clock = ConnIO::Clock;

  // stallLimit: how long any one wait for more of the body may last; a body
  // that makes no progress for that long is broken off.
  BodyReader(ConnIO& io, RequestFraming::Body kind, long long length, Clock::duration stallLimit);

  // Runs once, before the first byte is read on the handler's behalf (the
  // server sends "100 Continue" from here).
  void setBeforeFirstRead(std::function<void()> fn) { beforeFirstRead_ = std::move(fn); }

  // Up to len bytes; 0 at the end of the body; -1 when the stream broke,
  // stalled or the chunked framing is malformed (the connection cannot be
  // reused then).
  long long read(char* buf, size_t len);

  bool started() const { return started_; }
  bool finished() const { return state_ == State::Done; }

  // Reads and drops what is left, at most `limit` bytes and only until
  // `deadline`; true when the end of the body was reached, so the next
  // request can follow.
  bool discardUpTo(size_t limit, Clock::time_point deadline);

 private:
  enum class State { Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done, Failed };

  long long readDecoded(char* buf, size_t len);
  long long readData(char* buf, size_t len, State afterLast);
  bool readLine(std::string& line, size_t maxLen);
  bool parseChunkSize(const std::string& line);
  long long fail();
  // The end of the next wait for the peer.
  Clock::time_point waitUntil() const { return std::min(Clock::now() + stallLimit_, giveUpAt_); }

  ConnIO& io_;
  const Clock::duration stallLimit_;
  Clock::time_point giveUpAt_ = Clock::time_point::max();
  State state_;
  unsigned long long remaining_ = 0;
  bool started_ = false;
  std::function<void()> beforeFirstRead_;
};

}  // namespace qf::http
