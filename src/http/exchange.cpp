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

void Exchange::release(bool libraryDone) {
  std::lock_guard<std::mutex> lk(mu);
  released = true;
  completed = completed || libraryDone;
  cv.notify_all();
}

}  // namespace qf::http
