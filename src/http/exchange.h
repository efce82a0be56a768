// One request between the library's thread and the handler's: the bounded
// buffers that carry the body in and the answer out, and the suspending and
// resuming of the connection when one side must wait for the other.
//
// The library's side (its callbacks) never blocks: with nothing to hand over
// it suspends the connection and returns. The handler's side blocks on the
// condition variable and resumes the connection once it has made room or
// data. A connection is resumed only after its suspension has taken effect,
// and only by the side that did not suspend it, so a resume is never lost
// and never reaches a connection the library has let go of.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/context.h"
#include "http/request_head.h"
#include "http/server.h"

namespace qf::http {

// The answer's head as the handler fixed it.
struct AnswerHead {
  int status = 200;
  Headers headers;           // as they go on the wire, Date included
  long long length = -1;     // -1: streamed (chunked, or until close for HTTP/1.0)
  bool close = false;        // no keep-alive after this answer
};

struct Exchange {
  using Clock = std::chrono::steady_clock;

  // Holds at most this much of a streamed answer.
  static constexpr size_t kBufferLimit = 64 * 1024;
  // And this much of the body: a large body then costs a suspension and a
  // wake-up per few hundred KiB, not per read.
  static constexpr size_t kBodyBufferLimit = 512 * 1024;

  Exchange(MHD_Connection* c, std::string rawTarget) : conn(c) { req.target = std::move(rawTarget); }

  MHD_Connection* const conn;
  int fd = -1;
  Request req;
  RequestFraming framing;
  bool http11 = true;
  bool isHead = false;
  bool lineCutShort = false;  // a NUL hid part of the request line
  // Answered on the library's thread: the answer is kept whole, never
  // waited on.
  bool atOnce = false;

  // Set when the client is gone for good, or the server gave up on it.
  std::atomic<bool> gone{false};
  // When the handler began to wait for the client (Clock ticks), 0 while it
  // does not; a connection whose client keeps it waiting may be reclaimed.
  std::atomic<Clock::rep> waitingSince{0};
  std::atomic<std::uint64_t> watchId{0};
  // The client has stopped sending (seen by the disconnect watcher; the
  // library may miss an end of stream that arrives with the last data).
  std::atomic<bool> readClosed{false};
  // The handler has returned; what is left is the client's part.
  std::atomic<bool> handlerReturned{false};
  // The whole body has arrived (or there was none). Also read by the
  // keeper, which holds no exchange's lock.
  std::atomic<bool> bodyEnded{false};

  std::mutex mu;
  std::condition_variable cv;

  // Guarded by mu. The library's side:
  bool started = false;        // the handler was handed the request
  bool pastHead = false;       // the library may read the body now
  bool completed = false;      // the library is done with this request
  bool queued = false;         // the answer was handed to the library
  size_t discarded = 0;        // body bytes dropped after the handler returned
  // The handler's side:
  bool bodyWanted = false;     // the handler read (a 100 Continue may go)
  bool headReady = false;      // `head` is final
  bool handlerDone = false;    // `out` holds the rest of the answer
  bool handlerFailed = false;  // it threw: no answer, the connection ends
  AnswerHead head;
  std::string in;              // body bytes, read by the handler up to inRead
  size_t inRead = 0;
  std::string out;             // answer bytes not yet taken by the library
  // The suspension handshake.
  bool suspended = false;      // suspended, and nobody has resumed it yet
  bool suspending = false;     // the library's side is suspending it right now
  bool resumeAfterSuspend = false;
  // The daemon is about to stop: the connection is never suspended again
  // (the library refuses to stop while one is).
  bool abandoned = false;

  // The library's side: suspends the connection (lk is released meanwhile);
  // false, without suspending, once it is abandoned.
  bool suspend(std::unique_lock<std::mutex>& lk);
  // Before the daemon stops: keeps the connection from being suspended
  // again, and resumes it if it is suspended; true when it did.
  bool abandon();
  // Waits, up to `limit`, until the library is done with the request.
  void waitCompleted(std::chrono::milliseconds limit);
  // The handler's side: lets the library go on if it waits (lk is released
  // meanwhile).
  void wakeLibrary(std::unique_lock<std::mutex>& lk);

  // The handler's reads: up to len bytes, 0 at the end, -1 on failure.
  long long readBody(char* buf, size_t len);
  // The library's side: takes what of the body fits; how much it took.
  size_t takeBody(const char* data, size_t size);
  size_t bodyHeld() const { return in.size() - inRead; }
  // The handler's writes of answer bytes (the head must be ready); false
  // once the client is gone.
  bool sendOut(std::string_view data);
  // Waits while the client keeps the handler waiting (under lk).
  template <class Pred>
  void waitForClient(std::unique_lock<std::mutex>& lk, Pred ready) {
    if (ready()) return;
    waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    cv.wait(lk, ready);
    waitingSince.store(0, std::memory_order_relaxed);
  }
};

}  // namespace qf::http
