// A TCP connection made within a deadline: the remote-control calls to a
// mount's rclone and the check whether the server can be reached at all.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace qf {

// A connected, non-blocking socket to host:port (close-on-exec), or why none
// could be made before the deadline. The name is looked up first.
Result<int> connectWithin(const std::string& host, int port, std::chrono::steady_clock::time_point deadline);

// Host and port of an "http://" or "https://" URL (the scheme's port when it
// names none); an empty host when the URL has neither scheme.
struct HostPort {
  std::string host;
  int port = 0;
};
HostPort hostPortOf(const std::string& url);

}  // namespace qf
