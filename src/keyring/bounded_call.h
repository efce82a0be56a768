// A blocking GLib call with a deadline: the keyring's calls go over D-Bus to
// a service that may be stuck, busy or waiting on a prompt, and no login or
// start may wait on it past its limit.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/task_group.h"

namespace qf {

// The threads of calls given up on: they end when the call notices its
// cancellable, and the process's end waits for them (none is detached).
TaskGroup& boundedCalls();

// Runs work on a thread of its own, handing it a cancellable for every GLib
// call it makes, and waits at most `limit` for its value. Past the limit the
// cancellable is cancelled and the caller gets nothing at once; the thread
// ends when the call notices, and its value is dropped. So work must own all
// it uses (capture by value): the caller may be gone when it ends.
template <class T>
std::optional<T> runBounded(std::chrono::milliseconds limit, std::function<T(GCancellable*)> work) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  GCancellable* cancel = g_cancellable_new();
  g_object_ref(cancel);  // one reference for the thread, one for us
  const bool started = boundedCalls().spawn([slot, cancel, work = std::move(work)](const Context& ctx) {
    // The process's end cancels the call as well.
    const std::uint64_t atEnd = ctx.onCancel([cancel] { g_cancellable_cancel(cancel); });
    T value = work(cancel);
    ctx.removeCallback(atEnd);
    g_object_unref(cancel);
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->value = std::move(value);
    slot->cv.notify_all();
  });
  if (!started) {  // the process is ending: no new call
    g_object_unref(cancel);
    g_object_unref(cancel);
    return std::nullopt;
  }

  std::unique_lock<std::mutex> lock(slot->mu);
  const bool done = slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); });
  std::optional<T> out;
  if (done) out = std::move(slot->value);
  lock.unlock();
  if (!done) g_cancellable_cancel(cancel);
  g_object_unref(cancel);
  return out;
}

}  // namespace qf
