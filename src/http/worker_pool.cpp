#include "http/worker_pool.h"

#include <system_error>
#include <utility>

#include "base/log.h"

namespace qf::http {

namespace {
constexpr auto kSpareLinger = std::chrono::seconds(1);
}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  allEnded_.wait(lk, [&] { return threads_.empty(); });
  std::thread last = std::move(lastEnded_);
  lk.unlock();
  if (last.joinable()) last.join();
}

bool WorkerPool::run(std::function<void()> job) {
  std::lock_guard<std::mutex> lk(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return true;
  }
  try {
    // The new thread finds its own entry under mu_, which is held until the
    // entry exists.
    threads_.emplace_back([this] { work(false); });
    return true;
  } catch (const std::system_error& e) {
    jobs_.pop_back();
    logf("http: no thread for a request: %s", e.what());
    return false;
  }
}

void WorkerPool::start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!threads_.empty() || stopping_) return;
  // Counted as free from now on, so that a first job arriving before the
  // thread runs does not start a second one.
  ++idle_;
  try {
    threads_.emplace_back([this] { work(true); });
  } catch (const std::system_error& e) {
    --idle_;
    logf("http: no thread for the server's workers: %s", e.what());
  }
}

void WorkerPool::work(bool countedFree) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      if (countedFree) --idle_;
      countedFree = false;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // what the job holds is released outside the lock
      lk.lock();
      continue;
    }
    if (stopping_) break;
    if (!countedFree) ++idle_;
    countedFree = false;
    auto ready = [&] { return stopping_ || !jobs_.empty(); };
    if (waitingForever_ == 0) {
      ++waitingForever_;
      cv_.wait(lk, ready);
      --waitingForever_;
    } else {
      cv_.wait_for(lk, kSpareLinger, ready);
    }
    --idle_;
    if (jobs_.empty() && !stopping_ && waitingForever_ > 0) break;  // a spare, not needed
  }
  if (countedFree) --idle_;
  auto self = std::this_thread::get_id();
  std::thread previous;
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->get_id() != self) continue;
    previous = std::exchange(lastEnded_, std::move(*it));
    threads_.erase(it);
    break;
  }
  if (threads_.empty()) allEnded_.notify_all();
  lk.unlock();
  if (previous.joinable()) previous.join();
}

}  // namespace qf::http
