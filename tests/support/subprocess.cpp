/*
 * Runs a child process in its own process group and collects its output while it runs. start()
 * makes three pipes, spawns the child and hands the read ends to a reader thread, which appends to
 * the captured texts under mu_ and notifies cv_. The third pipe carries no data: closing its write
 * end tells the reader to quit. Exit is noticed by polling waitpid in running(), on which wait(),
 * signal() and stop() are built. The pid, the reaped flag and the exit status are used without the
 * lock, so the calls that start, wait for or stop the child belong on one thread.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>

#include "base/log.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace qf::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> childEnvironment(const Subprocess::Env& setEnv,
                                          const std::vector<std::string>& unsetEnv) {
  std::set<std::string> dropped(unsetEnv.begin(), unsetEnv.end());
  // Names about to be set are dropped from the inherited list as well, or the child would get two
  // entries for one name. A name in both lists ends up set.
  for (const auto& [name, value] : setEnv) dropped.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!dropped.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : setEnv) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  for (auto& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// With n = 4000, a text of 5000 bytes becomes "..." and its last 4000 bytes.
std::string tail(const std::string& s, size_t n) {
  return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

// Owns the descriptors made for one start; whatever is not handed on is closed.
struct Fds {
  int fd[6] = {-1, -1, -1, -1, -1, -1};  // out r/w, err r/w, stop r/w
  ~Fds() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // Hands descriptor i to the caller, who must now close it; the -1 left behind makes the
  // destructor skip it.
  int take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

}  // namespace

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    // The negative pid reaches the whole group, so the child's own children go too. A reaped pid
    // is not signalled, since the system may have given it to another process.
    kill(-pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reap(raw);
  }
  joinReader(std::chrono::milliseconds(500));
}

qf::Error Subprocess::start(const std::string& program, const std::vector<std::string>& args,
                            const Env& setEnv, const std::vector<std::string>& unsetEnv) {
  if (pid_ > 0) return qf::Error("subprocess already started");
  program_ = program;
  Fds fds;
  // Close-on-exec keeps the pipe ends out of this child and of others started meanwhile; a stray
  // write end held elsewhere would keep the reader from seeing the end of output.
  for (int i = 0; i < 6; i += 2)
    if (pipe2(&fds.fd[i], O_CLOEXEC) != 0) return qf::Error(strerror(errno));

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = childEnvironment(setEnv, unsetEnv);
  std::vector<char*> argvPtrs = pointers(argv), envPtrs = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not carry close-on-exec, so descriptors 1 and 2 survive into the
  // program.
  posix_spawn_file_actions_adddup2(&actions, fds.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds.fd[3], 2);

  // A fresh group, no blocked signals and default dispositions, whatever the
  // test process itself has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, standard;
  sigemptyset(&none);
  sigemptyset(&standard);
  for (int sig = 1; sig < 32; ++sig)  // the classic signals; glibc keeps the rest
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&standard, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &standard);
  // Group 0 means a new group whose id is the child's pid, which is what kill(-pid_) relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself; errno is not the place to look.
  if (rc != 0) return qf::Error("cannot start " + program + ": " + strerror(rc));
  pid_ = pid;

  // The child has its own copies of the write ends. While ours stayed open, read() would never
  // report the end of output.
  close(fds.take(1));
  close(fds.take(3));
  stopWrite_ = fds.take(5);
  // The reader thread owns these three read ends from here on and closes them.
  reader_ = std::thread([this, out = fds.take(0), err = fds.take(2), stop = fds.take(4)] {
    readOutputs(out, err, stop);
  });
  return {};
}

void Subprocess::readOutputs(int outFd, int errFd, int stopFd) {
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  Stream which[2] = {Stream::Out, Stream::Err};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop pipe is never written to; closing its write end raises POLLHUP, which poll reports
    // without being asked.
    if (fds[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lk(mu_);
      // Zero is the end of the pipe, and a read error is treated the same way.
      if (n > 0) {
        captured(which[i]).text.append(buf, static_cast<size_t>(n));
      } else {
        captured(which[i]).ended = true;
        close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  // After an early stop a stream may still be open; it is marked ended all the same, so that
  // waitForLine does not wait for text nobody will read.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
    captured(which[i]).ended = true;
  }
  close(stopFd);
  cv_.notify_all();
}

void Subprocess::joinReader(std::chrono::milliseconds grace) {
  if (!reader_.joinable()) return;
  {
    // Output normally ends with the child; a grandchild that keeps the pipes
    // open must not keep the reader (and the test) waiting.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, grace, [&] { return out_.ended && err_.ended; });
  }
  // Wakes the reader if it is still in poll. If it has already finished, the close has no further
  // effect.
  close(stopWrite_);
  stopWrite_ = -1;
  reader_.join();
}

// An exit with code 3 is stored as {true, 3, 0}, a death by SIGKILL as {false, -1, 9}.
void Subprocess::reap(int rawStatus) {
  reaped_ = true;
  if (WIFEXITED(rawStatus)) {
    status_ = {true, WEXITSTATUS(rawStatus), 0};
  } else if (WIFSIGNALED(rawStatus)) {
    status_ = {false, -1, WTERMSIG(rawStatus)};
  }
}

bool Subprocess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int raw = 0;
  // WNOHANG returns 0 while the child lives. Once it returns the pid the status has been consumed,
  // so it has to be stored now.
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    reap(raw);
    return false;
  }
  return true;
}

std::optional<ExitStatus> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joined before returning, so that the captured texts hold the child's last output.
  joinReader(std::chrono::seconds(1));
  return status_;
}

bool Subprocess::signal(int sig) {
  return running() && kill(pid_, sig) == 0;
}

ExitStatus Subprocess::stop(std::chrono::milliseconds grace) {
  // SIGTERM goes to the child alone and SIGKILL later to the whole group. If the child has already
  // ended, no signal is sent and wait() returns the stored status.
  signal(SIGTERM);
  if (auto st = wait(grace)) return *st;
  if (!reaped_) kill(-pid_, SIGKILL);
  if (auto st = wait(std::chrono::seconds(10))) return *st;
  return status_;
}

std::string Subprocess::stdoutText() const {
  std::lock_guard<std::mutex> lk(mu_);
  return out_.text;
}

std::string Subprocess::stderrText() const {
  std::lock_guard<std::mutex> lk(mu_);
  return err_.text;
}

std::optional<std::string> Subprocess::waitForLine(const std::regex& re,
                                                   std::chrono::milliseconds timeout,
                                                   Stream stream) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  Captured& c = captured(stream);
  // The cursor moves only on a match: in "a\nb\n" finding "a" moves it from 0 to 2. A call that
  // finds nothing leaves it, so the same lines can be searched again with another pattern.
  size_t from = c.cursor;  // start of the first line not yet looked at
  while (true) {
    while (from < c.text.size()) {
      size_t nl = c.text.find('\n', from);
      // Once the stream has ended, a last line without a newline counts as complete.
      if (nl == std::string::npos && !c.ended) break;  // wait for the rest of the line
      size_t end = nl == std::string::npos ? c.text.size() : nl;
      std::string line = c.text.substr(from, end - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      from = nl == std::string::npos ? c.text.size() : nl + 1;
      if (std::regex_search(line, re)) {
        c.cursor = from;
        return line;
      }
    }
    // Checked after the scan, so text already captured is looked at even with a zero timeout.
    if (c.ended || Clock::now() >= deadline) return std::nullopt;
    cv_.wait_until(lk, deadline);
  }
}

std::string Subprocess::describe() const {
  std::string state = pid_ <= 0 ? "not started"
                      : !reaped_ ? "running"
                      : status_.exited ? strformat("exited with %d", status_.code)
                                       : strformat("killed by signal %d", status_.signal);
  // Only the texts are shared with the reader thread, so the state above is built without the
  // lock.
  std::lock_guard<std::mutex> lk(mu_);
  return program_ + " (" + state + ")\n--- stdout:\n" + tail(out_.text, 4000) +
         "\n--- stderr:\n" + tail(err_.text, 4000);
}

}  // namespace qf::test
