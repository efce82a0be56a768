// The system's mount table as this process sees it (/proc/self/mountinfo).
#pragma once

#include <chrono>
#include <string>

#include "base/process.h"

namespace qf {

// True when dir (as given, not resolved) is a mount point.
bool isMountPoint(const std::string& dir);

enum class MountWait { Mounted, Ended, TimedOut };

// Waits until dir turns up in the mount table (Mounted), child ends (Ended;
// it is reaped and *ended holds how) or the deadline passes. The wait sleeps
// on the table's change notification and the child's pidfd.
MountWait waitForMount(const std::string& dir, BackgroundChild& child, std::chrono::steady_clock::time_point deadline,
                       Error* ended);

}  // namespace qf
