/*
 * Implements cancellation as a tree of shared states: each child registers a callback with its
 * parent, so cancel() marks one state, wakes its waiters and then runs the callbacks that reach
 * the children. Deadlines take no part in that path: a child copies its parent's when it is made,
 * and state() compares it with the clock when asked. One mutex per state guards the flag and the
 * callback list, and its condition variable serves both those waiting for the end and
 * removeCallback.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qf {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;  // earliest along the chain
  // A strong link, so the parent's mutex and list still exist when the child's destructor
  // unregisters.
  std::shared_ptr<State> parent;
  std::uint64_t parentCallbackId = 0;
  // Ids start at 1, which leaves 0 to mean that no callback is stored or running.
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // The callback that cancel() is running right now, so that removing it can
  // wait until it has finished (its owner may be about to free what it uses).
  std::uint64_t runningId = 0;
  std::thread::id runningThread;

  ~State() {
    if (parent && parentCallbackId) {
      std::lock_guard<std::mutex> lk(parent->mu);
      auto& cbs = parent->callbacks;
      for (auto it = cbs.begin(); it != cbs.end(); ++it)
        if (it->first == parentCallbackId) {
          cbs.erase(it);
          break;
        }
    }
  }

  void cancel() {
    std::unique_lock<std::mutex> lk(mu);
    if (cancelled) return;
    cancelled = true;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto [id, fn] = std::move(callbacks.front());
      callbacks.erase(callbacks.begin());
      runningId = id;
      runningThread = std::this_thread::get_id();
      // The callback runs unlocked because it may come back to this state, as a dying child does
      // to unregister itself.
      lk.unlock();
      fn();
      lk.lock();
      runningId = 0;
      cv.notify_all();
    }
  }

  bool isCancelled() {
    std::lock_guard<std::mutex> lk(mu);
    return cancelled;
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  child->parent = s_;
  std::weak_ptr<State> weak = child;
  // The parent holds only a weak link, so a forgotten child frees itself.
  std::uint64_t id = onCancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  child->parentCallbackId = id;
  return Context(child);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = withCancel();
  // Only an earlier time replaces the inherited one: 5 s under a parent's 2 s stays 2 s. It is set
  // before the context is handed out, as deadline() reads it without the lock.
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  return c;
}

Context Context::withTimeout(std::chrono::milliseconds d) const {
  return withDeadline(Clock::now() + d);
}

void Context::cancel() const { s_->cancel(); }

ContextState Context::state() const {
  if (s_->isCancelled()) return ContextState::Canceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ContextState::DeadlineExceeded;
  return ContextState::Running;
}

bool Context::done() const { return state() != ContextState::Running; }

Error Context::err() const {
  switch (state()) {
    case ContextState::Canceled:
      return Error("operation canceled", ErrorKind::Canceled);
    case ContextState::DeadlineExceeded:
      return Error("operation timed out", ErrorKind::Timeout);
    case ContextState::Running:
      break;
  }
  return Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::waitFor(std::chrono::milliseconds d) const {
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
  // done() takes the same mutex, which is not recursive, so keeping it here would deadlock.
  lk.unlock();
  return done();
}

void Context::wait() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->deadline)
    s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->cancelled; });
  else
    s_->cv.wait(lk, [&] { return s_->cancelled; });
}

std::uint64_t Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->cancelled) {
      std::uint64_t id = s_->nextId++;
      s_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Reached only when already cancelled; the lock is released by now, so fn may use this context.
  fn();
  return 0;
}

// Once this returns, the callback is not running on another thread. A callback that removes itself
// returns at once, since waiting for its own end would never finish.
void Context::removeCallback(std::uint64_t id) const {
  if (!id) return;
  std::unique_lock<std::mutex> lk(s_->mu);
  auto& cbs = s_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it)
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  // Already taken by cancel() on another thread: wait until it has run.
  if (s_->runningThread != std::this_thread::get_id())
    s_->cv.wait(lk, [&] { return s_->runningId != id; });
}

long long msUntilDeadline(const Context& ctx, long long fallback) {
  auto d = ctx.deadline();
  if (!d) return fallback;
  // The cast drops fractions, so 1.9 ms left gives 1 and 0.9 ms gives 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace qf
