// A queue without a buffer: every value passes straight from one sender to one
// receiver. A sender waits until its value is taken, so a slow receiver slows
// the producer instead of letting values pile up in memory.
//
// Every wait sleeps on a condition variable: a waiter that watched the state
// without sleeping would burn a core that, on a small machine, the other side
// needs to make progress. A side is signalled only when a waiter of the other
// side really sleeps, so hand-overs between two running threads cost no
// system call.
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
    std::optional<Watch> watch;  // declared first: left only once the lock is released
    std::unique_lock<std::mutex> lk(mu_);
    await(lk, ctx, watch, senderCv_, sleepingSenders_, [&] { return closed_ || !full_; });
    if (closed_ || full_ || ctx.done()) return false;
    slot_ = std::move(value);
    std::uint64_t ticket = ++putSeq_;
    full_ = true;
    if (sleepingReceivers_) receiverCv_.notify_all();
    await(lk, ctx, watch, senderCv_, sleepingSenders_, [&] { return closed_ || takenSeq_ >= ticket; });
    if (takenSeq_ >= ticket) return true;
    slot_.reset();  // nobody took it: withdraw
    full_ = false;
    if (sleepingSenders_) senderCv_.notify_all();
    return false;
  }

  // Delivers only when a receiver is waiting at this moment; never blocks for long.
  bool trySend(T value) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || waiting_ == 0 || full_) return false;
    slot_ = std::move(value);
    ++putSeq_;
    full_ = true;
    if (sleepingReceivers_) receiverCv_.notify_all();
    return true;
  }

  // Waits for the next value; nullopt when the queue is closed (and empty) or ctx ends.
  std::optional<T> recv(const Context& ctx = Context::background()) {
    std::optional<Watch> watch;
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_;
    await(lk, ctx, watch, receiverCv_, sleepingReceivers_, [&] { return full_ || closed_; });
    --waiting_;
    return takeLocked();
  }

  // Wakes every sender and receiver; later sends fail, receives return nullopt.
  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    senderCv_.notify_all();
    receiverCv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

 private:
  // Wakes our sleepers when ctx is cancelled (deadlines bound the wait directly).
  struct Watch {
    Watch(Handoff* h, const Context& c) : ctx(c) {
      id = ctx.onCancel([h] {
        std::lock_guard<std::mutex> lk(h->mu_);
        h->senderCv_.notify_all();
        h->receiverCv_.notify_all();
      });
    }
    ~Watch() { ctx.removeCallback(id); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    Context ctx;
    std::uint64_t id;
  };

  std::optional<T> takeLocked() {
    if (!full_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    full_ = false;
    ++takenSeq_;
    if (sleepingSenders_) senderCv_.notify_all();
    return v;
  }

  // Returns with lk held once pred() holds or ctx has ended.
  template <class Pred>
  void await(std::unique_lock<std::mutex>& lk, const Context& ctx, std::optional<Watch>& watch,
             std::condition_variable& cv, int& sleepers, Pred pred) {
    while (!pred() && !ctx.done()) {
      if (!watch) {
        // Registered outside the lock: on an ended context it runs at once
        // and takes the lock itself. The state is checked again after.
        lk.unlock();
        watch.emplace(this, ctx);
        lk.lock();
        continue;
      }
      ++sleepers;
      if (auto d = ctx.deadline())
        cv.wait_until(lk, *d);
      else
        cv.wait(lk);
      --sleepers;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable senderCv_, receiverCv_;
  std::optional<T> slot_;
  // All state below is guarded by mu_.
  bool full_ = false, closed_ = false;
  std::uint64_t takenSeq_ = 0;
  std::uint64_t putSeq_ = 0;
  int waiting_ = 0;
  int sleepingSenders_ = 0, sleepingReceivers_ = 0;
};

}  // namespace qf
