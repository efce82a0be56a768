#include "desktop/background_tasks.h"

#include <thread>

namespace qf {

void BackgroundTasks::spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++running_;
  }
  // Detached, so a finished job leaves nothing behind; wait() counts instead.
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> lk(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
}

void BackgroundTasks::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace qf
