// One request between the connection's thread (the library's callbacks) and
// the handler's thread: bounded buffers carry the body in and the answer
// out, and either side blocks on the condition variable while it has
// nothing to hand over. Also what the server reads of a head.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "http/server.h"

namespace qf::http {

// Takes req.method, target, proto and headers as the library parsed them;
// fills path and rawQuery (our own percent-decoding), host and
// contentLength. Returns why the head is refused (a 400), "" when taken:
// what would reach a handler wrong (a broken escape, a control byte).
std::string readRequestHead(Request& req);

// True when the comma-separated header value holds the token (any case).
bool hasToken(std::string_view value, std::string_view token);

// The answer's head as the handler fixed it.
struct AnswerHead {
  int status = 200;
  Headers headers;        // as they go on the wire
  long long length = -1;  // -1: streamed (chunked, or until close for HTTP/1.0)
  bool close = false;     // no keep-alive after this answer
};

struct Exchange {
  using Clock = std::chrono::steady_clock;
  // Each direction holds at most this much.
  static constexpr size_t kBufferLimit = 256 * 1024;

  Request req;
  bool isHead = false;
  bool hasBody = false;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. The body:
  bool bodyWanted = false;  // the handler asked for it (a 100 Continue may go)
  bool bodyEnded = false;   // all of it has arrived (or there was none)
  std::string in;           // arrived, not yet read by the handler
  // The answer:
  bool headReady = false;    // `head` is final
  bool handlerDone = false;  // `out` holds the rest of the answer
  bool failed = false;       // the handler threw: no answer, the connection ends
  AnswerHead head;
  std::string out;        // not yet taken by the library
  bool released = false;  // no side waits any more: client gone, server closing
  bool completed = false;  // the library let the request go
  bool queued = false;     // the answer was handed to the library

  // When the handler began to wait for the client (Clock ticks), 0 while it
  // does not: a connection whose client keeps it waiting may be reclaimed.
  std::atomic<Clock::rep> waitingSince{0};
  // Its answer is a stream without a length: shutdown ends it at once.
  std::atomic<bool> openEnded{false};

  // The connection's side: hands the body over as the handler makes room
  // (false: the request is over); takes answer bytes (0: end, -1: broken).
  bool takeBody(const char* data, size_t size);
  long long takeAnswer(char* buf, size_t max);
  // The handler's side: body bytes (0: end, -1: they will not come); answer
  // bytes once the head is ready (false once the client is gone).
  long long readBody(char* buf, size_t len);
  bool sendOut(std::string_view data);
  bool gone() { return std::lock_guard<std::mutex>(mu), released || completed; }
  void release(bool libraryDone);

  template <class Pred>
  void waitForClient(std::unique_lock<std::mutex>& lk, Pred ready) {
    if (ready()) return;
    waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    cv.wait(lk, ready);
    waitingSince.store(0, std::memory_order_relaxed);
  }
};

// The answer as its handler writes it, on the handler's thread only: small
// answers are kept until the handler returns and go out with a length; a
// flush, or more than 64 KiB, fixes the head and streams the rest.
class ExchangeWriter final : public ResponseWriter {
 public:
  ExchangeWriter(Exchange& x, const std::atomic<bool>& serverClosing) : x_(x), serverClosing_(serverClosing) {}

  void setHeader(const std::string& name, const std::string& value) override;
  void deleteHeader(const std::string& name) override;
  std::string getHeader(const std::string& name) const override;
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  bool headerWritten() const override { return status_ != 0; }

  void finish();  // once the handler has returned

 private:
  void commit(bool handlerDone);
  void sendPending();
  bool gone() const { return broken_ || x_.gone(); }

  Exchange& x_;
  const std::atomic<bool>& serverClosing_;
  Headers headers_;
  int status_ = 0;
  long long declaredLength_ = -1;  // a Content-Length the handler set
  long long written_ = 0;          // body bytes accepted from the handler
  bool committed_ = false;
  bool broken_ = false;
  std::string pending_;
};

}  // namespace qf::http
