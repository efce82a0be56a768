// A queue without a buffer: every value passes straight from one sender to one
// receiver. A sender waits until its value is taken, so a slow receiver slows
// the producer instead of letting values pile up in memory.
//
// Hand-overs in a busy pipeline follow each other within microseconds, where
// putting a thread to sleep and waking it costs more than the work itself. So
// a waiter first watches the queue's state for a short while without the lock,
// and only then sleeps; and a thread is signalled only when a waiter of the
// other side really sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qf {

template <class T>
class Handoff {
 public:
  // Waits until a receiver takes the value. False when the queue is closed or
  // ctx ends first; the value is then not delivered.
  bool send(T value, const Context& ctx = Context::background()) {
    std::optional<Watch> watch;  // declared first: left only once the lock is released
    std::unique_lock<std::mutex> lk(mu_);
    await(lk, ctx, watch, senderCv_, sleepingSenders_, [&] { return closed_.load() || !full_.load(); });
    if (closed_ || full_ || ctx.done()) return false;
    slot_ = std::move(value);
    std::uint64_t ticket = ++putSeq_;
    full_ = true;
    if (sleepingReceivers_) receiverCv_.notify_all();
    await(lk, ctx, watch, senderCv_, sleepingSenders_, [&] { return closed_.load() || takenSeq_.load() >= ticket; });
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
    await(lk, ctx, watch, receiverCv_, sleepingReceivers_, [&] { return full_.load() || closed_.load(); });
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

  bool closed() const { return closed_.load(); }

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

  static constexpr auto kSpinFor = std::chrono::microseconds(5);

  std::optional<T> takeLocked() {
    if (!full_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    full_ = false;
    ++takenSeq_;
    if (sleepingSenders_) senderCv_.notify_all();
    return v;
  }

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }

  // Returns with lk held once pred() holds or ctx has ended. pred reads only
  // the atomic state, so it may be polled without the lock.
  template <class Pred>
  void await(std::unique_lock<std::mutex>& lk, const Context& ctx, std::optional<Watch>& watch,
             std::condition_variable& cv, int& sleepers, Pred pred) {
    if (pred()) return;
    lk.unlock();
    // Short: on a busy machine the partner may not be running at all, and
    // every microsecond spent here is taken from it.
    auto spinUntil = std::chrono::steady_clock::now() + kSpinFor;
    for (int i = 1; !pred(); ++i) {
      relax();
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= spinUntil) break;
    }
    if (!pred() && !watch) watch.emplace(this, ctx);  // outside the lock: it may run at once
    lk.lock();
    while (!pred() && !ctx.done()) {
      ++sleepers;
      if (auto d = ctx.deadline())
        cv.wait_until(lk, *d);
      else
        cv.wait(lk);
      --sleepers;
    }
  }

  std::mutex mu_;
  std::condition_variable senderCv_, receiverCv_;
  std::optional<T> slot_;
  // Written under mu_; atomic so that waiters can watch them without it.
  std::atomic<bool> full_{false}, closed_{false};
  std::atomic<std::uint64_t> takenSeq_{0};
  std::uint64_t putSeq_ = 0;
  int waiting_ = 0;
  int sleepingSenders_ = 0, sleepingReceivers_ = 0;
};

}  // namespace qf
