/*
 * Runs fire on its own thread against absolute deadlines, so time spent in fire does not shift the
 * rhythm.
 */
#include "desktop/periodic_ticker.h"

namespace qf {

PeriodicTicker::PeriodicTicker(const Context& ctx, std::chrono::milliseconds period, std::function<void()> fire)
    : ctx_(ctx.withCancel()) {
  thread_ = std::thread([ctx = ctx_, period, fire = std::move(fire)] {
    using Clock = Context::Clock;
    auto next = Clock::now() + period;
    for (;;) {
      // Rounded up, as truncation would turn a remaining 0.4 ms into 0 and fire early.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      if (wait.count() > 0 && ctx.waitFor(wait)) return;
      if (ctx.done()) return;
      fire();
      // With a 100 ms period, a tick due at 100 that ends at 350 moves next to 400, skipping 200
      // and 300.
      auto now = Clock::now();
      while (next <= now) next += period;
    }
  });
}

PeriodicTicker::~PeriodicTicker() { stop(); }

void PeriodicTicker::stop() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qf
