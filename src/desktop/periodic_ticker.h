// A periodic timer: calls fire every period, the first time one period after
// start. It sleeps in between and wakes for nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/context.h"

namespace qf {

class PeriodicTicker {
 public:
  // Starts ticking until stop() or the end of ctx. fire must return at once;
  // ticks keep their phase, so a slow fire skips ticks instead of bunching them.
  PeriodicTicker(const Context& ctx, std::chrono::milliseconds period, std::function<void()> fire);
  ~PeriodicTicker();
  PeriodicTicker(const PeriodicTicker&) = delete;
  PeriodicTicker& operator=(const PeriodicTicker&) = delete;

  void stop();

 private:
  Context ctx_;
  std::thread thread_;
};

}  // namespace qf
