/*
 * Starts a Python server as a child process and steers it over HTTP. Construction runs start(),
 * which makes the data folder, launches the script on a port the system picks and learns that port
 * from the LISTEN line; every URL after that is built on it. The control calls go through
 * control(), which posts JSON or fetches it and marks the test failed on any status but 200.
 * Failures are recorded with ADD_FAILURE instead of thrown, so the test runs on and has to look at
 * ok() or the returned value. The destructor stops the child before it reads the error output and
 * deletes the folder.
 */
#include "support/standin.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/strings.h"
#include "support/http_client.h"

namespace qf::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);
const char* const kPython = "/usr/bin/python3";

// Every test binary has QF_SOURCE_DIR set (tests/support/env).
std::string scriptPath() {
  const char* dir = std::getenv("QF_SOURCE_DIR");
  // Without the variable the path is relative to the working directory.
  return std::string(dir ? dir : ".") + "/tests/standin/standin.py";
}

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qf-standin-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place; "" tells start() to give up.
  if (!mkdtemp(pattern.data())) return "";
  return pattern;
}

// Control calls carry bytes as base64: a test's bytes need not be UTF-8,
// and JSON text must be.
std::string base64(const std::string& bytes) {
  gchar* coded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(coded);
  g_free(coded);
  return out;
}

}  // namespace

StandIn::StandIn() : StandIn(StandInOptions{}) {}

StandIn::StandIn(StandInOptions options) : options_(std::move(options)) {
  start();
  if (error_) ADD_FAILURE() << "stand-in server: " << error_.text();
}

StandIn::~StandIn() {
  // start() may have returned before there was a child, and then there is nothing to stop.
  // Stopping comes first so that the error output is as complete as it gets and nothing writes to
  // the folder while it is removed.
  if (process_.pid() > 0) process_.stop(std::chrono::seconds(2));
  // A fault inside the stand-in would otherwise show only as an odd answer.
  if (std::string err = process_.stderrText(); err.find("Traceback") != std::string::npos)
    ADD_FAILURE() << "the stand-in server raised an exception:\n" << err;
  if (!dataDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_, ignored);
  }
}

void StandIn::start() {
  dataDir_ = makeTempDir();
  if (dataDir_.empty()) {
    error_ = qf::Error("cannot create a temporary folder");
    return;
  }
  std::string script = scriptPath();
  // Checked here because Python itself would start without the script, and the failure would show
  // only as a missing LISTEN line.
  if (!std::filesystem::exists(script)) {
    error_ = qf::Error(script + " not found (set QF_SOURCE_DIR)");
    return;
  }
  // Python's own buffering must not hold the LISTEN line back.
  if (auto err = process_.start(kPython,
                                {script, "--host", options_.host, "--port", "0", "--data",
                                 dataDir_, "--user", options_.user, "--password",
                                 options_.password, "--quiet"},
                                {{"PYTHONUNBUFFERED", "1"}})) {
    error_ = err;
    return;
  }
  // The first group is greedy, so the port is what follows the last colon: "LISTEN ::1:40123"
  // gives "::1" and 40123.
  static const std::regex listen(R"(^LISTEN (\S+):(\d+)$)");
  auto line = process_.waitForLine(listen, kStartTimeout);
  std::smatch m;
  // waitForLine returns only the line, so it is matched again for the groups. They point into
  // `line`, which therefore has to outlive `m`.
  if (!line || !std::regex_search(*line, m, listen)) {
    error_ = qf::Error("no LISTEN line: " + process_.describe());
    return;
  }
  port_ = std::stoi(m[2]);
}

std::string StandIn::baseURL() const {
  bool v6 = options_.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + options_.host + "]" : options_.host;
  return "http://" + host + ":" + std::to_string(port_);
}

std::string StandIn::login() {
  auto r = httpPostJson(baseURL() + "/api/login",
                        {{"username", options_.user}, {"password", options_.password}});
  auto body = r.json();
  // An answer that is not JSON parses to a discarded value, which is_object() turns down before
  // the token is looked up.
  if (r.status != 200 || !body.is_object() || !body.contains("token")) {
    ADD_FAILURE() << "stand-in login failed: " << r.status << " " << r.body << " "
                  << r.error.text();
    return "";
  }
  return body["token"].get<std::string>();
}

bool StandIn::control(const std::string& method, const std::string& action,
                      const nlohmann::json& args, nlohmann::json* answer) {
  std::string url = baseURL() + "/__control/" + action;
  // `args` is used only when the method is not GET.
  HttpResponse r = method == "GET" ? httpGet(url) : httpPostJson(url, args);
  if (r.status != 200) {
    ADD_FAILURE() << "stand-in control " << action << " failed: " << r.status << " " << r.body
                  << " " << r.error.text();
    return false;
  }
  if (answer) *answer = r.json();
  return true;
}

bool StandIn::override(const Override& rule) {
  nlohmann::json args = {{"path", rule.path}, {"hang", rule.hang}, {"drop", rule.drop},
                         {"delayMs", rule.delayMs}, {"times", rule.times}};
  // Optional parts are sent only when set. The body travels with the status, so a rule with status
  // 0 sends no body even when one is given.
  if (!rule.method.empty()) args["method"] = rule.method;
  if (rule.status != 0) {
    args["status"] = rule.status;
    args["bodyBase64"] = base64(rule.body);
  }
  // An empty string is still sent, which keeps "no header" apart from "not set".
  if (rule.contentType) args["contentType"] = *rule.contentType;
  if (rule.endless) args["endless"] = true;
  return control("POST", "override", args);
}

bool StandIn::push(const std::string& raw) {
  // nlohmann::json reads a list of name and value pairs as an object, so the double braces make
  // one with a single key.
  return control("POST", "push", {{"rawBase64", base64(raw)}});
}

bool StandIn::pushEvent(const nlohmann::json& event) {
  return control("POST", "push", {{"event", event}});
}

bool StandIn::closeStreams() { return control("POST", "close-streams", nlohmann::json::object()); }

bool StandIn::reset() { return control("POST", "reset", nlohmann::json::object()); }

bool StandIn::slowPut(long bytesPerSec) {
  return control("POST", "slow-put", {{"bytesPerSec", bytesPerSec}});
}

bool StandIn::setAuditRaw(std::optional<std::string> raw) {
  nlohmann::json args = nlohmann::json::object();
  if (raw) args["rawBase64"] = base64(*raw);
  return control("POST", "audit", args);
}

int StandIn::openStreams() {
  nlohmann::json answer;
  // contains() is false for anything but an object, so an answer that is not JSON also gives -1.
  if (!control("GET", "streams", {}, &answer) || !answer.contains("open")) return -1;
  return answer["open"].get<int>();
}

bool StandIn::waitForOpenStreams(int n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Counted before the clock is checked, so even a zero timeout looks once. A failed call gives
    // up at once, since control() would mark the test failed again on each retry.
    int open = openStreams();
    if (open == n) return true;
    if (open < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

nlohmann::json StandIn::requests() {
  nlohmann::json answer;
  // An empty array on failure lets callers loop over the result without a check.
  if (!control("GET", "requests", {}, &answer)) return nlohmann::json::array();
  return answer;
}

std::vector<nlohmann::json> StandIn::requestsTo(const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests())
    if (r.value("path", "") == path) out.push_back(r);
  return out;
}

std::string StandIn::headerOf(const nlohmann::json& request, std::string_view name) {
  if (!request.contains("headers")) return "";
  // The names are compared one by one because a JSON key lookup is case-sensitive.
  for (const auto& [key, value] : request["headers"].items())
    if (equalFoldAscii(key, name) && value.is_string()) return value.get<std::string>();
  return "";
}

}  // namespace qf::test
