#include "drive/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/cancel_fd.h"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

// The table writes blanks, tabs, newlines and backslashes of a path as octal escapes.
std::string escapedAsInTable(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool isMountPoint(const std::string& dir) {
  const std::string wanted = escapedAsInTable(dir);
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mountPoint;
    fields >> id >> parent >> dev >> root >> mountPoint;
    if (mountPoint == wanted) return true;
  }
  return false;
}

MountWait waitForMount(const Context& ctx, const std::string& dir, BackgroundChild& child, Error* ended) {
  // Opened before the first look, so that no change between the two is missed.
  int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  CancelFd stop(ctx);
  MountWait result = MountWait::TimedOut;
  for (;;) {
    if (isMountPoint(dir)) {
      result = MountWait::Mounted;
      break;
    }
    if (std::optional<Error> end = waitForEnd(child, Clock::now())) {
      if (ended) *ended = *end;
      result = MountWait::Ended;
      break;
    }
    if (ctx.done()) {
      result = ctx.state() == ContextState::Canceled ? MountWait::Canceled : MountWait::TimedOut;
      break;
    }
    const long long left = std::clamp<long long>(msUntilDeadline(ctx, 1 << 30), 1, 1 << 30);
    pollfd p[3] = {{table, POLLPRI, 0}, {child.pidfd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    // Without the notifications (no pidfd, no table) the loop looks again every 50 ms.
    const bool notified = table >= 0 && child.pidfd >= 0 && stop.fd() >= 0;
    int r = ::poll(p, 3, static_cast<int>(notified ? left : std::min<long long>(left, 50)));
    if (r < 0 && errno != EINTR) break;
  }
  if (table >= 0) ::close(table);
  return result;
}

}  // namespace qf
