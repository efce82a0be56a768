#include "base/cancel_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace qf {

CancelFd::CancelFd(const Context& ctx) : ctx_(ctx) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return;
  const int fd = fd_;
  callback_ = ctx_.onCancel([fd] {
    const std::uint64_t one = 1;
    // A full counter is readable already; nothing else can go wrong here.
    (void)!::write(fd, &one, sizeof one);
  });
}

CancelFd::~CancelFd() {
  // After this no callback runs, so the descriptor can go.
  ctx_.removeCallback(callback_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qf
