// What the kernel says about a process (threads, open descriptors, resident
// memory), for tests that check a piece of work leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace qf::test {

struct ProcessFootprint {
  int threads = -1;
  int fds = -1;
  long rssKiB = -1;
};

// nullopt when the process cannot be read (it has gone).
std::optional<ProcessFootprint> footprintOf(pid_t pid);

// The footprint once threads and descriptors read the same twice in a row,
// `gap` apart (at most 50 readings; the last one when they never agree). A
// thread whose connection has just closed may still be on its way out, and
// a baseline that counted it would expect it back.
std::optional<ProcessFootprint> settledFootprintOf(pid_t pid, std::chrono::milliseconds gap);

}  // namespace qf::test
