// The system's mount table as this process sees it (/proc/self/mountinfo).
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/process.h"

namespace qf {

// True when dir (as given, not resolved) is a mount point.
bool isMountPoint(const std::string& dir);

enum class MountWait { Mounted, Ended, TimedOut, Canceled };

// Waits until dir turns up in the mount table (Mounted), child ends (Ended;
// it is reaped and *ended holds how), ctx's deadline passes (TimedOut) or ctx
// is cancelled (Canceled). The wait sleeps on the table's change
// notification, the child's pidfd and the context's cancel descriptor.
MountWait waitForMount(const Context& ctx, const std::string& dir, BackgroundChild& child, Error* ended);

}  // namespace qf
