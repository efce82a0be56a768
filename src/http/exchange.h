// One request between the connection's thread (the library's callbacks) and
// the handler's thread: the bounded buffers that carry the body in and the
// answer out. Either side blocks on the condition variable while it has
// nothing to hand over; `released` ends every wait of the connection's side
// (the client is gone, or the server lets the connection go).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "http/server.h"

namespace qf::http {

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
  int fd = -1;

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
  std::string out;  // not yet taken by the library
  // The connection's side waits no more: client gone, or server closing.
  bool released = false;
  // The library is done with the request: the handler's writes go nowhere.
  bool completed = false;

  // When the handler began to wait for the client (Clock ticks), 0 while it
  // does not: a connection whose client keeps it waiting may be reclaimed.
  std::atomic<Clock::rep> waitingSince{0};
  // Its answer is a stream without a length: shutdown ends it at once.
  std::atomic<bool> openEnded{false};

  // The handler's side. Reads up to len bytes of body, 0 at its end, -1 when
  // it will not come.
  long long readBody(char* buf, size_t len);
  // Answer bytes (the head must be ready); false once the client is gone.
  bool sendOut(std::string_view data);
  bool gone() {
    std::lock_guard<std::mutex> lk(mu);
    return released || completed;
  }
  // Ends every wait of both sides; `completed` as well when the library let
  // the request go.
  void release(bool libraryDone);

  template <class Pred>
  void waitForClient(std::unique_lock<std::mutex>& lk, Pred ready) {
    if (ready()) return;
    waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    cv.wait(lk, ready);
    waitingSince.store(0, std::memory_order_relaxed);
  }
};

}  // namespace qf::http
