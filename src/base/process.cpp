#include "base/process.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/cancel_fd.h"

namespace qf {

namespace {

// A NULL-terminated char* array over strings that outlive it.
std::vector<const char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<const char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(a.c_str());
  out.push_back(nullptr);
  return out;
}

struct EnvDeleter {
  void operator()(gchar** env) const { g_strfreev(env); }
};
using EnvBlock = std::unique_ptr<gchar*, EnvDeleter>;

// Ours alone: the credentials start-up reads, and the launch tokens the
// desktop handed to this process (GTK takes them for our own window and
// removes them from our environment; a browser given them would claim a
// launch that was not its own).
constexpr const char* kOwnVariables[] = {"QUILLFEN_USER", "QUILLFEN_PASS", "DESKTOP_STARTUP_ID",
                                         "XDG_ACTIVATION_TOKEN"};

gchar** withoutOwnVariables(gchar** env) {
  for (const char* name : kOwnVariables) env = g_environ_unsetenv(env, name);
  return env;
}

struct StartEnvironment {
  std::mutex mu;
  EnvBlock env;  // null until rememberStartEnvironment
};

StartEnvironment& startEnvironment() {
  static StartEnvironment s;
  return s;
}

EnvBlock childEnvironment(const EnvVars& extra) {
  gchar** env;
  {
    StartEnvironment& start = startEnvironment();
    std::lock_guard<std::mutex> lock(start.mu);
    env = start.env ? g_strdupv(start.env.get()) : g_get_environ();
  }
  env = withoutOwnVariables(env);
  for (const auto& [name, value] : extra) env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
  return EnvBlock(env);
}

// Runs in the child between fork and exec. A process group of its own lets a
// time limit end the child together with whatever it has started.
void leadOwnProcessGroup(gpointer) { ::setpgid(0, 0); }

using Clock = std::chrono::steady_clock;

// waitpid that gives up when the context ends: the child's pid once it has
// ended, 0 when the context ended first, -1 (errno set) when waiting failed.
pid_t waitWhileRunning(pid_t pid, int& status, const Context& ctx) {
  // The pidfd turns readable when the child ends, the cancel descriptor when
  // the context is cancelled; without them (an old kernel, a sandbox refusing
  // the call) the loop looks again every 10 ms.
  // (Through syscall: glibc 2.36 declares pidfd_open without C linkage.)
  CancelFd stop(ctx);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pid_t r;
  for (;;) {
    r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) break;
    if (ctx.done()) break;
    const long long left = std::clamp<long long>(msUntilDeadline(ctx, INT_MAX), 1, INT_MAX);
    if (pidfd >= 0 && stop.fd() >= 0) {
      pollfd p[2] = {{pidfd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      ::poll(p, 2, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return r;
}

pid_t waitBlocking(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

Error spawnError(GError* err) {
  Error e(err && err->message ? err->message : "program could not be started");
  g_clear_error(&err);
  return e;
}

Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return Error("exit status unknown");
}

// An unnamed file in the temporary folder: nothing is left on disk, and a
// background process that keeps writing to it cannot block anyone.
int openPrivateTempFile() {
  std::string tmpl = std::string(g_get_tmp_dir()) + "/quillfen-output-XXXXXX";
  int fd = g_mkstemp_full(tmpl.data(), O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) ::unlink(tmpl.c_str());
  return fd;
}

// Reads what the file holds now; a writer still appending does not extend the read.
std::string readWhole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return "";
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string findProgram(const std::string& name) {
  if (name.empty()) return "";
  gchar* path = g_find_program_in_path(name.c_str());
  if (!path) return "";
  std::string out(path);
  g_free(path);
  return out;
}

void rememberStartEnvironment() {
  EnvBlock env(withoutOwnVariables(g_get_environ()));
  StartEnvironment& start = startEnvironment();
  std::lock_guard<std::mutex> lock(start.mu);
  start.env = std::move(env);
}

Error runAndWait(const Context& ctx, const std::vector<std::string>& argv, const EnvVars& extraEnv,
                 RunReport* report) {
  if (report) *report = RunReport();
  if (argv.empty()) return Error("no program given");
  // Nothing is started for a caller that has given up already.
  if (Error ended = ctx.err()) return ended;

  int outFd = -1;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (report) {
    outFd = openPrivateTempFile();
    if (outFd < 0) {
      int e = errno;
      return Error(std::string("temporary output file: ") + std::strerror(e));
    }
  } else {
    flags = static_cast<GSpawnFlags>(flags | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  }

  auto args = cArgv(argv);
  EnvBlock env = childEnvironment(extraEnv);
  GPid pid = 0;
  GError* gerr = nullptr;
  gboolean ok = g_spawn_async_with_pipes_and_fds(nullptr, args.data(), env.get(), flags, leadOwnProcessGroup,
                                                 nullptr, -1, outFd, outFd, nullptr, nullptr, 0, &pid,
                                                 nullptr, nullptr, nullptr, &gerr);
  if (!ok) {
    if (outFd >= 0) ::close(outFd);
    return spawnError(gerr);
  }
  if (report) report->started = true;
  // Also from this side, so that a kill right after the start cannot miss
  // the group; once the child has exec'd this fails harmlessly.
  ::setpgid(pid, pid);

  int status = 0;
  pid_t r = waitWhileRunning(pid, status, ctx);
  const bool killed = r == 0;
  if (killed) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    r = waitBlocking(pid, status);
  }
  g_spawn_close_pid(pid);

  if (outFd >= 0) {
    report->output = readWhole(outFd);
    ::close(outFd);
  }
  if (r < 0) {
    int e = errno;
    return Error(std::string("wait: ") + std::strerror(e));
  }
  if (killed) {
    if (report) report->killed = true;
    Error why = ctx.err();
    return why.retold("killed: " + why.text());
  }
  return waitStatusError(status);
}

namespace {
void startOwnSession(gpointer) { ::setsid(); }
}  // namespace

Result<BackgroundChild> startInBackground(const std::vector<std::string>& argv, const EnvVars& extraEnv) {
  if (argv.empty()) return Error("no program given");
  BackgroundChild child;
  child.outputFd = openPrivateTempFile();
  if (child.outputFd < 0) {
    int e = errno;
    return Error(std::string("temporary output file: ") + std::strerror(e));
  }
  auto args = cArgv(argv);
  EnvBlock env = childEnvironment(extraEnv);
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  GPid pid = 0;
  GError* gerr = nullptr;
  if (!g_spawn_async_with_pipes_and_fds(nullptr, args.data(), env.get(), flags, startOwnSession, nullptr, -1,
                                        child.outputFd, child.outputFd, nullptr, nullptr, 0, &pid, nullptr, nullptr,
                                        nullptr, &gerr)) {
    ::close(child.outputFd);
    return spawnError(gerr);
  }
  child.pid = pid;
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return child;
}

std::optional<Error> waitForEnd(BackgroundChild& child, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return waitForEnd(child, Context::background());
  const Context untilDeadline = Context::background().withDeadline(deadline);
  std::optional<Error> end = waitForEnd(child, untilDeadline);
  untilDeadline.cancel();
  return end;
}

std::optional<Error> waitForEnd(BackgroundChild& child, const Context& ctx) {
  if (child.pid <= 0) return Error("no program running");
  int status = 0;
  pid_t r = waitWhileRunning(child.pid, status, ctx);
  if (r == 0) return std::nullopt;
  child.pid = -1;
  if (r < 0) {
    int e = errno;
    return Error(std::string("wait: ") + std::strerror(e));
  }
  return waitStatusError(status);
}

std::string outputOf(const BackgroundChild& child) { return child.outputFd >= 0 ? readWhole(child.outputFd) : ""; }

void endWatch(BackgroundChild& child) {
  if (child.pidfd >= 0) ::close(child.pidfd);
  if (child.outputFd >= 0) ::close(child.outputFd);
  child.pidfd = child.outputFd = -1;
}

}  // namespace qf
