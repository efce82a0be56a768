// rclone's remote control, through which the Toolbox asks a mount's rclone
// what it still has to send. rclone 1.60 listens for it on TCP only, so it
// listens on a loopback port chosen for each mount and wants a user and
// password drawn fresh for it, which reach rclone through its environment:
// an argument list is open to every user of the machine.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/process.h"

namespace qf {

struct RcloneControl {
  int port = 0;
  std::string user, password;

  // What rclone is started with: the options (no secret) and the variables.
  std::vector<std::string> args() const;
  EnvVars env() const;
};

// A free loopback port and new credentials.
Result<RcloneControl> newRcloneControl();

// Calls method ("vfs/stats", "core/stats") without parameters and returns the
// JSON object it answers; an answer that does not come within limit, is not
// 200 or not a JSON object is an error.
Result<nlohmann::json> callRclone(const RcloneControl& rc, const std::string& method,
                                  std::chrono::milliseconds limit);

// What a mount still has to send and what it has sent so far.
struct UploadCounts {
  long long pending = 0;    // files queued for upload or being uploaded
  long long bytesSent = 0;  // bytes rclone has moved since it started
};

Result<UploadCounts> readUploadCounts(const RcloneControl& rc, std::chrono::milliseconds limit);

}  // namespace qf
