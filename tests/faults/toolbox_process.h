// The real Toolbox binary in headless mode for fault and soak tests: a
// private home folder, its panel address and key, calls to its API, and what
// the kernel says about the process (threads, descriptors, resident memory).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/process_footprint.h"
#include "support/subprocess.h"

namespace qf::test {

struct ToolboxOptions {
  std::string serverURL = "";  // QUILLFEN_SERVER_URL; "" leaves the default
  std::string home = "";       // "" gives a fresh folder, removed at the end
  Subprocess::Env extraEnv = {};  // e.g. TMPDIR
  // Soft RLIMIT_NOFILE the Toolbox starts with (the hard limit is kept);
  // 0 inherits the test's own.
  long softFdLimit = 0;
};

// The targets of the process's descriptors, one a line, for failure messages.
std::string describeFds(pid_t pid);

class Toolbox {
 public:
  // Starts the binary and waits for its panel. ok() says whether it came up;
  // the test has been marked failed otherwise.
  explicit Toolbox(ToolboxOptions options);
  ~Toolbox();
  Toolbox(const Toolbox&) = delete;
  Toolbox& operator=(const Toolbox&) = delete;

  bool ok() const { return !panelURL_.empty() && key_.size() == 32; }
  pid_t pid() const { return process_.pid(); }
  int port() const { return port_; }
  const std::string& key() const { return key_; }
  const std::string& home() const { return home_; }
  std::string configPath() const { return home_ + "/.config/quillfen-tray.json"; }
  // The panel address of `target` ("/api/status" gives "http://127.0.0.1:P/api/status").
  std::string url(const std::string& target) const;
  Subprocess& process() { return process_; }

  // A panel API call carrying the key in "X-Tray-Api-Key".
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                    Headers headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HttpResponse callJson(const std::string& target, const nlohmann::json& body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // POST /api/login with the given credentials (and server, when not empty).
  HttpResponse login(const std::string& user, const std::string& password, const std::string& server = "");

  std::optional<ProcessFootprint> footprint() const { return footprintOf(pid()); }

 private:
  ToolboxOptions options_;
  std::string home_;
  bool ownHome_ = false;
  Subprocess process_;
  std::string panelURL_;  // "http://127.0.0.1:P/"
  int port_ = 0;
  std::string key_;
};

// Raises this process's soft RLIMIT_NOFILE to at least `want` (up to the hard
// limit); returns the soft limit in force afterwards.
long raiseOwnFdLimit(long want);

}  // namespace qf::test
