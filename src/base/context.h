// A deadline plus a cancellation signal, shared by everything one operation
// starts. Copies refer to the same state; children end when their parent ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace qf {

// Why a context ended; a cancellation wins over a deadline that also passed.
enum class ContextState { Running, Canceled, DeadlineExceeded };

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context background();

  // A child that ends when this one ends or when cancel() is called on it.
  Context withCancel() const;
  // A child that also ends when the duration has passed.
  Context withTimeout(std::chrono::milliseconds d) const;
  Context withDeadline(Clock::time_point t) const;

  // Ends this context and every child of it. Idempotent.
  void cancel() const;

  bool done() const;
  ContextState state() const;
  // The end as a failure for whoever stopped because of it: kind Canceled
  // or Timeout, in plain words; none while running.
  Error err() const;
  // The earliest deadline on the way to the root, if any.
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends or the duration passes; true when it ended.
  bool waitFor(std::chrono::milliseconds d) const;
  void wait() const;

  // Runs fn once when the context is cancelled (directly or through a parent),
  // or at once if it already is. Deadlines do not fire callbacks: waiters bound
  // their own waits with deadline(). Returns an id for removeCallback.
  std::uint64_t onCancel(std::function<void()> fn) const;
  void removeCallback(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Milliseconds until the deadline (clamped at 0), or `fallback` without one.
long long msUntilDeadline(const Context& ctx, long long fallback);

}  // namespace qf
