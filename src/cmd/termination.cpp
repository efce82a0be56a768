/*
 * Turns a signal into a byte on a pipe, because a handler may call only async-signal-safe
 * functions such as write(). The signal number or, from release(), a 0 wakes wait(), which tells
 * them apart by value. The handler finds the pipe through a global, so one instance may live at a
 * time.
 */
#include "cmd/termination.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qf {

namespace {

int signalPipeWrite = -1;

void onSignal(int sig) {
  // The interrupted code may be about to read errno.
  int saved = errno;
  char b = static_cast<char>(sig);
  if (signalPipeWrite >= 0) (void)!::write(signalPipeWrite, &b, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
  signalPipeWrite = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

TerminationSignals::~TerminationSignals() {
  // Default reactions return before the pipe closes, so later signals do not reach the handler.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signalPipeWrite = -1;
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

bool TerminationSignals::wait() {
  pollfd p{pipe_[0], POLLIN, 0};
  while (true) {
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    char b = 0;
    if (::read(pipe_[0], &b, 1) == 1) return b != 0;
    if (r < 0) return false;
  }
}

void TerminationSignals::release() {
  char b = 0;
  if (pipe_[1] >= 0) (void)!::write(pipe_[1], &b, 1);
}

}  // namespace qf
