// SIGINT and SIGTERM turned into a termination request that a thread can wait for.
#pragma once

namespace qf {

class TerminationSignals {
 public:
  // From here on the two signals no longer end the process by themselves.
  TerminationSignals();
  // Restores the default reaction.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Blocks until the first signal arrives, or until release() is called;
  // true for a signal.
  bool wait();
  // Wakes wait() without a signal (the process is ending anyway).
  void release();

 private:
  int pipe_[2] = {-1, -1};
};

}  // namespace qf
