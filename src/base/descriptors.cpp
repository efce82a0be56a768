#include "base/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

namespace qf {

std::optional<long> descriptorsLeft() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  long open = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++open;
  ::closedir(dir);
  // The directory's own descriptor was counted and is closed again.
  return static_cast<long>(rl.rlim_cur) - (open - 1);
}

}  // namespace qf
