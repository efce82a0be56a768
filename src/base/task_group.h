// Threads started for one owner's jobs, bound to a context. Every job gets
// the group's context, which ends when its parent ends or cancel() is
// called; join() waits for the jobs, up to a deadline, and the group's end
// waits for all of them. No thread is ever detached: whoever owns the group
// knows that nothing it started runs on once the group is gone, and a
// thread that has finished is joined at the next start, so a long-lived
// group holds no more threads than jobs still running.
//
// A job must return soon after its context ends; that is what lets a quit
// end within its limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace qf {

class TaskGroup {
 public:
  using Clock = Context::Clock;

  explicit TaskGroup(const Context& parent = Context::background());
  // Cancels the jobs, takes no more, and waits for every one of them.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs job(context()) on a thread of its own and returns at once; false,
  // with nothing started, once the group is closed.
  bool spawn(std::function<void(const Context&)> job);
  // Takes no more jobs: for an owner about to end them.
  void close();

  // The context every job gets.
  const Context& context() const { return ctx_; }
  // Ends the jobs' context; they are still to be joined.
  void cancel() const { ctx_.cancel(); }

  // Waits until every job has returned, or until the deadline passes; true
  // when none is left running. Joined threads are released; a job still
  // running is waited for by a later join or the group's end. Jobs started
  // meanwhile (a group not closed) are waited for too.
  bool join(std::optional<Clock::time_point> deadline = std::nullopt);

  // Threads not yet joined: those running and those just ended.
  std::size_t threads() const;

 private:
  struct Job {
    std::thread thread;
    bool ended = false;  // under mu_
  };
  // Joins the threads whose jobs have returned; under mu_.
  void reapLocked();

  const Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::list<Job> jobs_;
  bool closed_ = false;
};

}  // namespace qf
