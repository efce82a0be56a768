// The request body as the handler reads it: Content-Length or chunked,
// decoded on the fly from the connection.
#pragma once

#include <functional>
#include <string>

#include "http/conn_io.h"
#include "http/request_head.h"

namespace qf::http {

class BodyReader {
 public:
  BodyReader(ConnIO& io, RequestFraming::Body kind, long long length);

  // Runs once, before the first byte is read on the handler's behalf (the
  // server sends "100 Continue" from here).
  void setBeforeFirstRead(std::function<void()> fn) { beforeFirstRead_ = std::move(fn); }

  // Up to len bytes; 0 at the end of the body; -1 when the stream broke or
  // the chunked framing is malformed (the connection cannot be reused then).
  long long read(char* buf, size_t len);

  bool started() const { return started_; }
  bool finished() const { return state_ == State::Done; }

  // Reads and drops what is left, at most `limit` bytes; true when the end
  // of the body was reached, so the next request can follow.
  bool discardUpTo(size_t limit);

 private:
  enum class State { Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done, Failed };

  long long readDecoded(char* buf, size_t len);
  long long readData(char* buf, size_t len, State afterLast);
  bool readLine(std::string& line, size_t maxLen);
  bool parseChunkSize(const std::string& line);
  long long fail();

  ConnIO& io_;
  State state_;
  unsigned long long remaining_ = 0;
  bool started_ = false;
  std::function<void()> beforeFirstRead_;
};

}  // namespace qf::http
