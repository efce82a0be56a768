#include "http/exchange.h"

#include <algorithm>
#include <cstring>

namespace qf::http {

bool Exchange::suspend(std::unique_lock<std::mutex>& lk) {
  if (abandoned) return false;
  suspended = true;
  suspending = true;
  lk.unlock();
  MHD_suspend_connection(conn);
  lk.lock();
  suspending = false;
  if (resumeAfterSuspend) {
    // The handler made progress while the suspension was under way.
    resumeAfterSuspend = false;
    suspended = false;
    MHD_resume_connection(conn);
  }
  return true;
}

bool Exchange::abandon() {
  std::unique_lock<std::mutex> lk(mu);
  abandoned = true;
  gone = true;
  cv.notify_all();
  bool resume = suspended || suspending;
  wakeLibrary(lk);
  return resume;
}

void Exchange::waitCompleted(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait_for(lk, limit, [&] { return completed; });
}

void Exchange::wakeLibrary(std::unique_lock<std::mutex>& lk) {
  if (suspending) {
    resumeAfterSuspend = true;
    return;
  }
  if (!suspended) return;
  suspended = false;
  // The library may still end a connection in the pass that suspended it
  // (a socket found closed in the same pass), and frees it after it has
  // ended the request: once requestEnded has marked it completed there is
  // nothing left to resume. The resume happens under the lock, which
  // requestEnded takes, so the connection cannot go meanwhile.
  if (completed) return;
  MHD_resume_connection(conn);
}

long long Exchange::readBody(char* buf, size_t len) {
  if (len == 0) return 0;
  std::unique_lock<std::mutex> lk(mu);
  if (framing.body == RequestFraming::Body::None) return 0;
  if (!bodyWanted) {
    // A client that sent "Expect: 100-continue" waits for this.
    bodyWanted = true;
    wakeLibrary(lk);
  }
  auto arrived = [&] { return bodyHeld() > 0 || bodyEnded || completed || gone.load(); };
  waitForClient(lk, [&] { return arrived() || readClosed.load(); });
  if (!arrived()) {
    // The client stopped sending: what it sent before may still be on its
    // way through the library; nothing more will come.
    cv.wait_for(lk, std::chrono::milliseconds(100), arrived);
  }
  if (bodyHeld() > 0) {
    size_t n = std::min(len, bodyHeld());
    std::memcpy(buf, in.data() + inRead, n);
    inRead += n;
    // The library waits only when the buffer was full: letting it go on
    // once half is free spares a wake-up per read.
    if (bodyHeld() <= kBodyBufferLimit / 2) wakeLibrary(lk);
    return static_cast<long long>(n);
  }
  return bodyEnded ? 0 : -1;
}

size_t Exchange::takeBody(const char* data, size_t size) {
  if (inRead == in.size()) {
    in.clear();
    inRead = 0;
  } else if (inRead > 0) {
    in.erase(0, inRead);
    inRead = 0;
  }
  size_t n = std::min(kBodyBufferLimit - std::min(kBodyBufferLimit, in.size()), size);
  in.append(data, n);
  return n;
}

bool Exchange::sendOut(std::string_view data) {
  std::unique_lock<std::mutex> lk(mu);
  if (atOnce) {
    out.append(data);
    return true;
  }
  while (!data.empty()) {
    waitForClient(lk, [&] { return out.size() < kBufferLimit || completed || gone.load(); });
    if (completed || gone.load()) return false;
    size_t n = std::min(kBufferLimit - out.size(), data.size());
    out.append(data.substr(0, n));
    data.remove_prefix(n);
    wakeLibrary(lk);
  }
  return !gone.load();
}

}  // namespace qf::http
