// Threads for the handlers, which block as they please (on a body, on a slow
// reader, on an event stream). One idle thread waits for work without a
// timeout, so an idle server never wakes; others stay a second for the next
// job, then end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qf::http {

class WorkerPool {
 public:
  WorkerPool() = default;
  // Waits for every job to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a thread of the pool, a new one when none is free. False
  // when no thread could be started.
  bool run(std::function<void()> job);
  // Starts the thread that waits for work without a timeout, so that how
  // many threads a serving server has does not depend on its first request.
  void start();

 private:
  // countedFree: started by start(), already counted as free.
  void work(bool countedFree);

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable allEnded_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  // The most recently ended thread; the next one to end joins it, so ended
  // threads never pile up unjoined.
  std::thread lastEnded_;
  size_t idle_ = 0;
  size_t waitingForever_ = 0;
  bool stopping_ = false;
};

}  // namespace qf::http
