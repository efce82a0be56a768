#include "faults/toolbox_process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace qf::test {

namespace {

using namespace std::chrono_literals;

std::string binary() {
  const char* b = std::getenv("QF_BINARY");
  return b ? b : "build/quillfen-toolbox";
}

}  // namespace

// A directory that cannot be opened gives an empty string, and a descriptor closed between listing
// and reading shows an empty target.
std::string describeFds(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    out += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), linkEc).string() + "\n";
  }
  return out;
}

// Returns the soft limit now in force, which a low hard limit can keep below `want`: soft 1024,
// hard 1100 and want 1200 give 1100. An unlimited soft limit is reported as `want`, and -1 means
// it could not be read.
long raiseOwnFdLimit(long want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur != RLIM_INFINITY && static_cast<long>(rl.rlim_cur) < want) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(want)
                                                : std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(want));
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY ? want : static_cast<long>(rl.rlim_cur);
}

Toolbox::Toolbox(ToolboxOptions options) : options_(std::move(options)) {
  home_ = options_.home;
  if (home_.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qf-faults-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      ADD_FAILURE() << "cannot create a home folder";
      return;
    }
    home_ = pattern;
    ownHome_ = true;
  }
  Subprocess::Env env = options_.extraEnv;
  env["HOME"] = home_;
  std::vector<std::string> unset = {"QUILLFEN_USER", "QUILLFEN_PASS", "QUILLFEN_PANEL_PORT", "DISPLAY",
                                    "WAYLAND_DISPLAY", "QUILLFEN_INSECURE_TLS", "XDG_CONFIG_HOME",
                                    "DBUS_SESSION_BUS_ADDRESS"};
  if (options_.serverURL.empty())
    unset.push_back("QUILLFEN_SERVER_URL");
  else
    env["QUILLFEN_SERVER_URL"] = options_.serverURL;

  qf::Error err;
  if (options_.softFdLimit > 0) {
    // prlimit execs the program, so the process keeps its id.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    std::string hard = rl.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(rl.rlim_max);
    err = process_.start("prlimit", {"--nofile=" + std::to_string(options_.softFdLimit) + ":" + hard, "--",
                                     binary(), "serve"},
                         env, unset);
  } else {
    err = process_.start(binary(), {"serve"}, env, unset);
  }
  if (err) {
    ADD_FAILURE() << "cannot start the Toolbox: " << err.text();
    return;
  }
  static const std::regex panelLine(R"(^Panel:   (http://127\.0\.0\.1:(\d+)/)$)");
  auto line = process_.waitForLine(panelLine, 15s);
  std::smatch m;
  if (!line || !std::regex_search(*line, m, panelLine)) {
    ADD_FAILURE() << "the Toolbox printed no panel address: " << process_.describe();
    return;
  }
  std::string panel = m[1];
  port_ = std::stoi(m[2]);
  // The key reaches clients only inside the page, as it reaches the panel's script.
  HttpResponse page = httpGet(panel);
  static const std::regex keyInPage(R"(window\.TRAY_API_KEY = '([0-9a-f]{32})')");
  std::smatch k;
  if (page.status != 200 || !std::regex_search(page.body, k, keyInPage)) {
    ADD_FAILURE() << "no panel key in the page: " << page.status << " " << page.error.text();
    return;
  }
  key_ = k[1];
  panelURL_ = panel;
}

Toolbox::~Toolbox() {
  if (process_.pid() > 0) {
    // SIGTERM must end it cleanly (its shutdown takes 3 s at most): a crash
    // or a hang after a fault is a fault too.
    ExitStatus st = process_.stop(6s);
    // Death by a signal counts as a failure just like a non-zero exit code.
    if (!st.exited || st.code != 0)
      ADD_FAILURE() << "the Toolbox did not end cleanly on SIGTERM\n" << process_.describe();
  }
  // A home folder supplied through the options belongs to the caller and stays.
  if (ownHome_) {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
}

std::string Toolbox::url(const std::string& target) const {
  std::string t = target;
  // "/api/status" becomes "api/status", because the stored address already ends in a slash.
  if (!t.empty() && t[0] == '/') t.erase(0, 1);
  return panelURL_ + t;
}

HttpResponse Toolbox::call(const std::string& method, const std::string& target, const std::string& body,
                           Headers headers, std::chrono::milliseconds timeout) {
  headers.emplace_back("X-Tray-Api-Key", key_);
  return httpRequest(method, url(target), body, headers, timeout);
}

HttpResponse Toolbox::callJson(const std::string& target, const nlohmann::json& body,
                               std::chrono::milliseconds timeout) {
  return httpPostJson(url(target), body, {{"X-Tray-Api-Key", key_}}, timeout);
}

HttpResponse Toolbox::login(const std::string& user, const std::string& password, const std::string& server) {
  nlohmann::json body = {{"username", user}, {"password", password}};
  if (!server.empty()) body["server"] = server;
  return callJson("/api/login", body);
}

}  // namespace qf::test
