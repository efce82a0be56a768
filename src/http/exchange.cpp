/*
 * Moves bytes between the handler's thread and the connection's through two strings, each capped
 * at kBufferLimit. takeBody() and sendOut() fill them, readBody() and takeAnswer() drain them,
 * under one mutex and one condition variable. Waiters with different predicates share that
 * variable, hence notify_all after every change.
 */
#include "http/exchange.h"

#include <algorithm>
#include <cstring>

namespace qf::http {

long long Exchange::readBody(char* buf, size_t len) {
  if (len == 0 || !hasBody) return 0;
  std::unique_lock<std::mutex> lk(mu);
  bodyWanted = true;
  cv.notify_all();
  waitForClient(lk, [&] { return !in.empty() || bodyEnded || completed || released; });
  // Bytes already buffered are still delivered after a release; end or failure shows only once the
  // buffer is empty.
  if (in.empty()) return bodyEnded ? 0 : -1;
  size_t n = std::min(len, in.size());
  std::memcpy(buf, in.data(), n);
  in.erase(0, n);
  cv.notify_all();
  return static_cast<long long>(n);
}

bool Exchange::sendOut(std::string_view data) {
  std::unique_lock<std::mutex> lk(mu);
  while (!data.empty()) {
    waitForClient(lk, [&] { return out.size() < kBufferLimit || completed || released; });
    if (completed || released) return false;
    size_t n = std::min(kBufferLimit - out.size(), data.size());
    out.append(data.substr(0, n));
    data.remove_prefix(n);
    cv.notify_all();
  }
  return true;
}

bool Exchange::takeBody(const char* data, size_t size) {
  std::unique_lock<std::mutex> lk(mu);
  while (size > 0) {
    // The connection waits while the buffer is full. A body whose handler
    // has returned is read and dropped, so the answer can be told apart
    // from it.
    cv.wait(lk, [&] { return in.size() < kBufferLimit || handlerDone || failed || released; });
    if (failed || released) return false;
    // With 200 KiB buffered, a 100 KiB piece puts in 56 KiB and waits for room for the other 44.
    size_t n = handlerDone ? size : std::min(size, kBufferLimit - in.size());
    if (!handlerDone) in.append(data, n);
    data += n;
    size -= n;
    cv.notify_all();
  }
  return true;
}

long long Exchange::takeAnswer(char* buf, size_t max) {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return !out.empty() || handlerDone || failed || released; });
  // After a release sendOut() may have turned bytes away, so an empty buffer is then a broken
  // answer, not its end.
  if (out.empty()) return handlerDone && !released ? 0 : -1;
  size_t n = std::min(max, out.size());
  std::memcpy(buf, out.data(), n);
  out.erase(0, n);
  cv.notify_all();
  return static_cast<long long>(n);
}

void Exchange::release(bool libraryDone) {
  std::lock_guard<std::mutex> lk(mu);
  released = true;
  completed = completed || libraryDone;
  cv.notify_all();
}

}  // namespace qf::http
