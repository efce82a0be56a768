// A descriptor that turns readable once a context is cancelled, for a wait
// that polls descriptors of its own (a child's pidfd, the mount table) and
// must end at once when its caller gives up. Deadlines do not make it
// readable: the waiter bounds its poll with the context's deadline.
#pragma once

#include <cstdint>

#include "base/context.h"

namespace qf {

class CancelFd {
 public:
  explicit CancelFd(const Context& ctx);
  ~CancelFd();
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  // -1 when the system gave no descriptor; the waiter then polls in short
  // slices and looks at the context between them.
  int fd() const { return fd_; }

 private:
  Context ctx_;
  int fd_ = -1;
  std::uint64_t callback_ = 0;
};

}  // namespace qf
