// A queue without a buffer: every value passes straight from one sender to one
// receiver. A sender waits until its value is taken, so a slow receiver slows
// the producer instead of letting values pile up in memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace qf {

template <class T>
class Handoff {
 public:
  // Waits until a receiver takes the value. False when the queue is closed or
  // ctx ends first; the value is then not delivered.
  bool send(T value, const Context& ctx = Context::background()) {
    Watch watch(this, ctx);
    std::unique_lock<std::mutex> lk(mu_);
    waitOn(lk, ctx, [&] { return closed_ || !slot_; });
    if (closed_ || ctx.done()) return false;
    slot_ = std::move(value);
    std::uint64_t ticket = ++putSeq_;
    cv_.notify_all();
    waitOn(lk, ctx, [&] { return closed_ || takenSeq_ >= ticket; });
    if (takenSeq_ >= ticket) return true;
    slot_.reset();  // nobody took it: withdraw
    cv_.notify_all();
    return false;
  }

  // Delivers only when a receiver is waiting at this moment; never blocks for long.
  bool trySend(T value) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || waiting_ == 0 || slot_) return false;
    slot_ = std::move(value);
    ++putSeq_;
    cv_.notify_all();
    return true;
  }

  // Waits for the next value; nullopt when the queue is closed (and empty) or ctx ends.
  std::optional<T> recv(const Context& ctx = Context::background()) {
    Watch watch(this, ctx);
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_;
    waitOn(lk, ctx, [&] { return slot_.has_value() || closed_; });
    --waiting_;
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++takenSeq_;
    cv_.notify_all();
    return v;
  }

  // Wakes every sender and receiver; later sends fail, receives return nullopt.
  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

 private:
  // Wakes our waiters when ctx is cancelled (deadlines bound the wait directly).
  struct Watch {
    Watch(Handoff* h, const Context& c) : ctx(c) {
      id = ctx.onCancel([h] {
        std::lock_guard<std::mutex> lk(h->mu_);
        h->cv_.notify_all();
      });
    }
    ~Watch() { ctx.removeCallback(id); }
    Context ctx;
    std::uint64_t id;
  };

  template <class Pred>
  void waitOn(std::unique_lock<std::mutex>& lk, const Context& ctx, Pred pred) {
    while (!pred() && !ctx.done()) {
      if (auto d = ctx.deadline())
        cv_.wait_until(lk, *d);
      else
        cv_.wait(lk);
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t putSeq_ = 0, takenSeq_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace qf
