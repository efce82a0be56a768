#include "base/task_group.h"

#include <algorithm>

namespace qf {

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent.withCancel()) {}

TaskGroup::~TaskGroup() {
  close();
  ctx_.cancel();
  join();
}

void TaskGroup::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
}

bool TaskGroup::spawn(std::function<void(const Context&)> job) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return false;
  reapLocked();
  Job& slot = jobs_.emplace_back();
  // The thread marks its own slot, which stays where it is in the list until
  // it is joined; its last step takes mu_, held here until the slot is filled.
  slot.thread = std::thread([this, &slot, job = std::move(job)] {
    job(ctx_);
    std::lock_guard<std::mutex> done(mu_);
    slot.ended = true;
    ended_.notify_all();
  });
  return true;
}

void TaskGroup::reapLocked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    // Ended: the thread only has to return, which needs no lock.
    it->thread.join();
    it = jobs_.erase(it);
  }
}

bool TaskGroup::join(std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  auto allEnded = [&] { return std::all_of(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.ended; }); };
  if (deadline)
    ended_.wait_until(lk, *deadline, allEnded);
  else
    ended_.wait(lk, allEnded);
  reapLocked();
  return jobs_.empty();
}

std::size_t TaskGroup::threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return jobs_.size();
}

}  // namespace qf
