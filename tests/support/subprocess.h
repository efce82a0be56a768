// A child process for tests: started with its own arguments and environment,
// its standard output and error captured by a reader thread, waited for with
// a time limit. The child leads a process group of its own, so whatever it
// starts is ended together with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qf::test {

struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = -1;
  int signal = 0;
};

enum class Stream { Out, Err };

class Subprocess {
 public:
  using Env = std::map<std::string, std::string>;

  Subprocess() = default;
  // Kills the whole process group if the child still runs, and reaps it.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Starts `program` (looked up on PATH when it holds no "/") with `args`.
  // The child gets this process's environment without `unsetEnv`, plus
  // `setEnv`; its standard input is /dev/null.
  qf::Error start(const std::string& program, const std::vector<std::string>& args,
                  const Env& setEnv = {}, const std::vector<std::string>& unsetEnv = {});

  pid_t pid() const { return pid_; }
  bool running();

  // The exit status once the child has ended (its output then read to the
  // end), or nothing when `timeout` passes first.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

  // Sends `sig` to the child itself; false when it is no longer there.
  bool signal(int sig);

  // SIGTERM, then SIGKILL for the whole group after `grace`.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  std::string stdoutText() const;
  std::string stderrText() const;

  // Waits for a complete line of `stream` that matches `re` (regex_search)
  // and returns it. Lines are consumed in order: each call looks only after
  // the line the previous call on that stream matched. Nothing when the time
  // passes or the stream ends without such a line.
  std::optional<std::string> waitForLine(const std::regex& re, std::chrono::milliseconds timeout,
                                         Stream stream = Stream::Out);

  // The program, status and the ends of both outputs, for failure messages.
  std::string describe() const;

 private:
  struct Captured {
    std::string text;
    size_t cursor = 0;  // where the next waitForLine starts
    bool ended = false;
  };

  void readOutputs(int outFd, int errFd, int stopFd);
  void joinReader(std::chrono::milliseconds grace);
  void reap(int rawStatus);
  Captured& captured(Stream s) { return s == Stream::Out ? out_ : err_; }

  std::string program_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Captured out_, err_;
  std::thread reader_;
  int stopWrite_ = -1;  // a byte or close here ends the reader early
};

}  // namespace qf::test
