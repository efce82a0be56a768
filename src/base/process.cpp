#include "base/process.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

EnvBlock buildEnv(const EnvVars& extra) {
  gchar** env = g_get_environ();
  for (const auto& [name, value] : extra) env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
  return EnvBlock(env);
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

Error runAndWait(const std::vector<std::string>& argv, const EnvVars& extraEnv, std::string* combinedOutput) {
  if (argv.empty()) return Error("no program given");
  if (combinedOutput) combinedOutput->clear();

  int outFd = -1;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (combinedOutput) {
    outFd = openPrivateTempFile();
    if (outFd < 0) {
      int e = errno;
      return Error(std::string("temporary output file: ") + std::strerror(e), 0, e);
    }
  } else {
    flags = static_cast<GSpawnFlags>(flags | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  }

  auto args = cArgv(argv);
  EnvBlock env = buildEnv(extraEnv);
  GPid pid = 0;
  GError* gerr = nullptr;
  gboolean ok = g_spawn_async_with_pipes_and_fds(nullptr, args.data(), env.get(), flags, nullptr, nullptr,
                                                 -1, outFd, outFd, nullptr, nullptr, 0, &pid, nullptr,
                                                 nullptr, nullptr, &gerr);
  if (!ok) {
    if (outFd >= 0) ::close(outFd);
    return spawnError(gerr);
  }

  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  g_spawn_close_pid(pid);

  if (outFd >= 0) {
    *combinedOutput = readWhole(outFd);
    ::close(outFd);
  }
  if (r < 0) {
    int e = errno;
    return Error(std::string("wait: ") + std::strerror(e), 0, e);
  }
  return waitStatusError(status);
}

Error spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("no program given");
  auto args = cArgv(argv);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks an intermediate child that
  // starts the program and exits at once; GLib reaps it before returning and
  // the program itself belongs to init from then on.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  GError* gerr = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(args.data()), nullptr, flags, nullptr, nullptr, nullptr, &gerr))
    return spawnError(gerr);
  return Error();
}

}  // namespace qf
