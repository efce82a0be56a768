// Waiting, before a mount is released, until its rclone has sent to the
// server every file that was written and closed in it. rclone sends a closed
// file a moment later (its write-back delay) and keeps what it has not sent
// in its cache; a mount released before then would leave the file there.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "drive/rclone_control.h"

namespace qf {

struct DriveWait {
  // Whether to wait at all; a release right after a wait of its own need not.
  bool wait = true;
  // The latest moment to wait to (a quit's own limit); without one the wait
  // goes on as long as the uploads make progress.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Called once, before the first pause, with the number of files to send.
  std::function<void(long long pending)> onWaiting;
};

struct DriveDrain {
  bool waited = false;    // something was pending when the wait began
  long long pending = 0;  // files still in rclone's cache when it ended
  std::string stopReason; // why it ended before all was sent
};

// How long the wait goes on without any progress, and how often it asks.
inline constexpr std::chrono::seconds kDrainNoProgressLimit{8};
inline constexpr std::chrono::milliseconds kDrainAskEvery{200};

// Asks rc, every kDrainAskEvery, what rclone still has to send, until
// nothing is pending, or it ends early: no progress (bytes sent, files
// done) for kDrainNoProgressLimit, serverURL's host refusing or not taking a
// connection once progress has stalled for a second, rclone not answering, or
// the deadline. Logs the outcome when it waited: all sent, or how many files
// wait for the next mount and why.
DriveDrain drainUploads(const RcloneControl& rc, const std::string& serverURL, const DriveWait& wait);

}  // namespace qf
