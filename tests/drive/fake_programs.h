// Stand-ins for external programs: shell scripts in a scratch folder that is
// put on PATH. Each records its argv as one line of a shared calls file, so a
// test sees which programs ran, in which order and with which arguments.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.h"
#include "support/stderr_capture.h"

namespace qf::test {

namespace fs = std::filesystem;

// Polls pred every 20 ms until it holds or the limit passes.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// True while `pid` names a process that has not ended (a zombie has ended).
inline bool processRunning(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Children of this process that have exited but were never waited for.
inline std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z')
      out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// A folder of fake programs and the calls file they append to.
class FakeBin {
 public:
  explicit FakeBin(const fs::path& dir) : dir_(dir), calls_(dir / "calls.log") { fs::create_directories(dir); }

  const fs::path& dir() const { return dir_; }

  // A program that records "name<US>arg1<US>arg2..." as one line, runs `body`
  // (shell code, e.g. to print or to save a variable) and exits with `status`.
  void add(const std::string& name, int status, const std::string& body = "") {
    // The line is built first and appended with one write, so that programs
    // started at the same time never interleave their records.
    std::string script = "#!/bin/sh\nline=$(printf '%s' '" + name + "'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done)\n"
                         "printf '%s\\n' \"$line\" >> '" + calls_.string() + "'\n" + body + "\nexit " + std::to_string(status) + "\n";
    writeFile(dir_ / name, script, 0755);
  }

  // Every recorded call in order; each is the program name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readFile(calls_));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> call;
      std::string field;
      std::istringstream fields(line);
      while (std::getline(fields, field, '\x1f')) call.push_back(field);
      out.push_back(call);
    }
    return out;
  }

 private:
  fs::path dir_;
  fs::path calls_;
};

}  // namespace qf::test
