#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/decimal.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/atomic_file.h"

namespace qf {

namespace {

// A settings file is a few hundred bytes; anything past this is not one, and
// reading it whole (a link to /dev/zero, say) must not exhaust memory.
constexpr size_t kMaxConfigFileSize = 1 << 20;

// Saves from different threads (two panel requests at once) take turns, and
// an update's load-change-save runs as one step so no change is lost.
std::mutex& saveMutex() {
  static std::mutex m;
  return m;
}

// Reads the whole file, or fails. Non-blocking so that a FIFO put in the
// file's place reads as empty instead of stalling start-up.
bool readSmallFile(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[4096];
  bool ok = true;
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxConfigFileSize) {
      ok = false;
      break;
    }
  }
  close(fd);
  if (ok) out = std::move(data);
  return ok;
}

Error saveLocked(const Config& cfg) {
  const std::string path = configFilePath();
  if (Error err = makeDirectories(std::filesystem::path(path).parent_path().string())) return err;
  Result<std::string> target = followOwnLink(path);
  if (target.err) {
    // The callers go on without the save; only the log tells why the
    // settings stayed as they were.
    logLine("[HATA] " + target.err.text());
    return target.err;
  }
  return replaceFileAtomically(target.value(), encodeConfigFile(cfg));
}

}  // namespace

std::string envOr(const char* name, const std::string& fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string value = trimSpace(raw);
  return value.empty() ? fallback : value;
}

std::string listenAddrFromPort(const std::string& value) {
  // A positive decimal integer; values that do not fit a 64-bit integer are
  // as invalid as letters.
  const std::optional<std::int64_t> n = parseDecimalInt(value);
  if (!n || *n < 1) return "";
  return "127.0.0.1:" + std::to_string(*n);
}

std::string configFilePath() {
  // The desktop's convention: an absolute XDG_CONFIG_HOME names the folder of
  // settings; a relative one means nothing (it would follow the current
  // directory), so HOME decides as it does without the variable.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/')
    return (std::filesystem::path(xdg) / "quillfen-tray.json").lexically_normal().string();
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home == nullptr || *home == '\0') ? std::filesystem::path() : home;
  return (base / ".config" / "quillfen-tray.json").lexically_normal().string();
}

Config loadConfig() {
  Config cfg;
  cfg.ListenAddr = kDefaultListenAddr;
  cfg.ServerURL = envOr("QUILLFEN_SERVER_URL", kDefaultServerURL);
  cfg.Username = envOr("QUILLFEN_USER", "");
  cfg.Password = envOr("QUILLFEN_PASS", "");

  std::string bytes;
  Config file;
  if (readSmallFile(configFilePath(), bytes) && decodeConfigFile(bytes, file)) {
    // A variable that is set but blank still keeps the file's address out:
    // the user asked for the environment to decide, and it chose the default.
    const char* rawURL = std::getenv("QUILLFEN_SERVER_URL");
    if (!file.ServerURL.empty() && (rawURL == nullptr || *rawURL == '\0')) cfg.ServerURL = file.ServerURL;
    if (!file.ListenAddr.empty()) cfg.ListenAddr = file.ListenAddr;
    if (file.OpenBrowser) cfg.OpenBrowser = true;
    if (file.Headless) cfg.Headless = true;
  }

  if (const char* port = std::getenv("QUILLFEN_PANEL_PORT")) {
    std::string addr = listenAddrFromPort(port);
    if (!addr.empty()) cfg.ListenAddr = std::move(addr);
  }
  return cfg;
}

void forgetPasswordVariable() {
  // unsetenv only drops the pointer: the text would stay where exec put it,
  // and /proc/PID/environ shows exactly that memory.
  static constexpr char kEntry[] = "QUILLFEN_PASS=";
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, kEntry, sizeof kEntry - 1) == 0) {
      char* value = *entry + sizeof kEntry - 1;
      std::memset(value, 0, std::strlen(value));
    }
  ::unsetenv("QUILLFEN_PASS");
}

Error saveConfig(const Config& cfg) {
  std::lock_guard<std::mutex> lock(saveMutex());
  return saveLocked(cfg);
}

Error updateConfig(const std::function<void(Config&)>& change) {
  std::lock_guard<std::mutex> lock(saveMutex());
  Config cfg = loadConfig();
  if (change) change(cfg);
  return saveLocked(cfg);
}

}  // namespace qf
