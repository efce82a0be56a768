/*
 * Reads thread count, open descriptors and resident memory from a process's folder under /proc. A
 * single reading is all or nothing, and the settled one repeats it until the counts hold still.
 */
#include "support/process_footprint.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace qf::test {

namespace {

// Skips the "." and ".." entries. A folder that cannot be opened gives -1, which footprintOf turns
// into nullopt.
int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

long rssKiBOf(const std::string& proc) {
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

std::optional<ProcessFootprint> footprintOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string proc = "/proc/" + std::to_string(pid);
  ProcessFootprint f{countEntries(proc + "/task"), countEntries(proc + "/fd"), rssKiBOf(proc)};
  if (f.threads < 0 || f.fds < 0 || f.rssKiB < 0) return std::nullopt;
  return f;
}

std::optional<ProcessFootprint> settledFootprintOf(pid_t pid, std::chrono::milliseconds gap) {
  std::optional<ProcessFootprint> last = footprintOf(pid);
  // A failed reading becomes `last`, which ends the loop and returns nullopt. Resident memory is
  // not compared, so it may differ between the two readings.
  for (int i = 0; i < 50 && last; ++i) {
    std::this_thread::sleep_for(gap);
    std::optional<ProcessFootprint> now = footprintOf(pid);
    if (now && now->threads == last->threads && now->fds == last->fds) return now;
    last = now;
  }
  return last;
}

}  // namespace qf::test
