// The stand-in Quillfen server (tests/standin/standin.py) as a child of the
// test: its own free port on loopback, its own temporary share folder, and
// the control API wrapped in plain calls. Stopped and cleaned up at the end
// of the scope.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/subprocess.h"

namespace qf::test {

struct StandInOptions {
  std::string user = "demo";
  std::string password = "demo";
  std::string host = "127.0.0.1";  // or "::1"
};

// A canned answer for matching requests; see POST /__control/override.
struct Override {
  std::string method = "";  // "" matches any method
  std::string path = "";    // as sent, with its query, or percent-decoded; "*" for all
  int status = 0;      // 0: only delay or hang, then answer as usual
  std::string body = "";    // sent verbatim: any bytes, empty, not JSON
  std::optional<std::string> contentType = std::nullopt;  // unset: JSON; "": no header
  bool hang = false;   // take the request and never answer
  bool drop = false;   // close the connection without any answer
  bool endless = false;  // with a status: `body` sent again and again, a reply that never ends
  int delayMs = 0;
  int times = -1;      // how many requests it answers; -1 for all
};

class StandIn {
 public:
  StandIn();
  explicit StandIn(StandInOptions options);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // False when the server did not start; error() says why (the test has
  // already been marked failed).
  bool ok() const { return !error_; }
  const qf::Error& error() const { return error_; }

  std::string baseURL() const;  // "http://127.0.0.1:PORT", no slash at the end
  int port() const { return port_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }

  // Logs in directly with the configured user; the token, or "" on failure.
  std::string login();

  // Control API. Each returns false (and fails the test) when the call fails.
  bool override(const Override& rule);
  bool push(const std::string& raw);               // bytes to every open event stream
  bool pushEvent(const nlohmann::json& event);     // one "data:" event
  bool closeStreams();
  bool reset();
  bool slowPut(long bytesPerSec);                  // 0: full speed again
  bool setAuditRaw(std::optional<std::string> raw);  // nullopt: the normal list
  int openStreams();                               // -1 when the call fails
  bool waitForOpenStreams(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every request received so far (control calls excepted): objects with
  // "method", "path" (with query), "headers", "bodySize", "body" (first 4 KiB).
  nlohmann::json requests();
  // Those of requests() whose path (query included) is exactly `path`.
  std::vector<nlohmann::json> requestsTo(const std::string& path);

  // A header of one entry of requests(), case-insensitive; "" when absent.
  static std::string headerOf(const nlohmann::json& request, std::string_view name);

  Subprocess& process() { return process_; }

 private:
  void start();
  bool control(const std::string& method, const std::string& action,
               const nlohmann::json& args, nlohmann::json* answer = nullptr);

  StandInOptions options_;
  Subprocess process_;
  std::string dataDir_;
  int port_ = 0;
  qf::Error error_;
};

}  // namespace qf::test
