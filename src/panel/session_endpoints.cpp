#include "panel/session_endpoints.h"

#include <optional>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/c_string.h"
#include "base/decimal.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/strings.h"
#include "panel/json_writer.h"

namespace qf {

namespace {

using nlohmann::json;

constexpr int kDefaultAuditLimit = 50;
constexpr int kMaxAuditLimit = 1000;
// Only the first JSON value of a login body counts; it has to fit in here.
constexpr size_t kMaxLoginBody = 1 << 20;

json okAnswer() { return json{{"ok", true}}; }

// A text member: absent and null read as empty, any other type is invalid,
// and so is a text holding a NUL (libcurl would take the server address, and
// the tray the user name, only up to it).
bool textField(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return !holdsNul(out);
}

// A yes/no member: absent and null read as no, any other type is invalid.
bool switchField(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// What the login form needs to know of the keyring.
json keyringAnswer(const PanelKeyring& keyring) {
  const KeyringState state = keyring.state();
  json answer{{"usable", state.usable}};
  if (!state.usable) answer["reason"] = state.reason;
  const std::string refused = keyring.refusedUser();
  if (!refused.empty()) answer["refused"] = refused;
  return answer;
}

}  // namespace

void clearSavedAuth(Config& cfg) {
  cfg.Token.clear();
  cfg.Username.clear();
  cfg.Password.clear();
  cfg.Role.clear();
}

int auditLimitOf(std::string_view value) {
  // Out of range counts as not parsing, like any other malformed value.
  const std::optional<std::int64_t> n = parseDecimalInt(value);
  if (!n || *n < 1) return kDefaultAuditLimit;
  if (*n > kMaxAuditLimit) return kMaxAuditLimit;
  return static_cast<int>(*n);
}

std::optional<LoginBody> parseLoginBody(std::string_view body) {
  // Only the first value counts; whatever follows it is left alone.
  Result<json> read = readJson(body, false);
  if (read.err || !read.value().is_object()) return std::nullopt;
  const json& value = read.value();
  LoginBody out;
  if (!textField(value, "username", out.username) || !textField(value, "password", out.password) ||
      !textField(value, "server", out.server) || !switchField(value, "remember", out.remember))
    return std::nullopt;
  return out;
}

json completeStatusAnswer(json answer, const UserInfo& who, const std::string& server) {
  auto fillIfMissing = [&](const char* key, const std::string& value) {
    auto it = answer.find(key);
    if ((it == answer.end() || it->is_null()) && !value.empty()) answer[key] = value;
  };
  fillIfMissing("username", who.username);
  fillIfMissing("role", who.role);
  answer["server"] = server;
  return answer;
}

void handleWindowHide(PanelDesktop& desktop, http::Request&, http::ResponseWriter& w) {
  desktop.hidePopup();
  writeJSON(w, 200, okAnswer());
}

void handleOpenExternal(Client& client, PanelDesktop& desktop, http::Request& req, http::ResponseWriter& w) {
  std::string target = client.ServerURL();
  std::string url = req.queryParam("url");
  if (startsWith(url, "http://") || startsWith(url, "https://")) target = url;
  desktop.openBrowser(target);
  writeJSON(w, 200, okAnswer());
}

void handleLogin(Client& client, PanelKeyring& keyring, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    writeJSON(w, 405, json{{"ok", false}, {"error", "POST bekleniyor"}});
    return;
  }
  std::string raw;
  std::optional<LoginBody> body;
  if (req.readBodyPrefix(raw, kMaxLoginBody)) body = parseLoginBody(raw);
  if (!body) {
    writeJSON(w, 400, json{{"ok", false}, {"error", "Geçersiz istek gövdesi"}});
    return;
  }
  if (body->username.empty() || body->password.empty()) {
    writeJSON(w, 400, json{{"ok", false}, {"error", "Kullanıcı adı ve şifre zorunludur"}});
    return;
  }

  // A refused login leaves the client as it was; requests meanwhile keep
  // going to the old server with its token.
  LoginResult result = client.LoginAt(req.ctx, body->server, body->username, body->password);
  if (result.err) {
    writeJSON(w, 200, json{{"ok", false}, {"error", result.err.text()}});
    return;
  }

  const std::string& server = result.server;
  // The session reaches the file (address, token, user and role) so that
  // the next start resumes it; a failed save costs nothing but that.
  (void)updateConfig([&](Config& cfg) {
    cfg.ServerURL = server;
    cfg.Token = result.token;
    cfg.Username = result.username;
    cfg.Role = result.role;
  });
  // The keyring keeps the password under the name the session goes by, the
  // one a logout forgets. Either way the user has chosen now: a refusal at
  // start is no longer news.
  const std::string user = result.username.empty() ? body->username : result.username;
  if (body->remember) {
    if (Error err = keyring.store(server, user, body->password))
      logLine("[HATA] Parola anahtarlığa kaydedilemedi: " + err.text());
  } else {
    (void)keyring.forget(server, user);
  }
  keyring.clearRefused();
  writeJSON(w, 200,
            json{{"ok", true}, {"username", result.username}, {"role", result.role}, {"server", server}});
}

void handleLogout(Client& client, PanelKeyring& keyring, http::Request& req, http::ResponseWriter& w) {
  const std::string server = client.ServerURL();
  const std::string user = client.GetUserInfo().username;
  (void)client.Logout(req.ctx);
  if (!user.empty()) (void)keyring.forget(server, user);
  keyring.clearRefused();
  (void)updateConfig(clearSavedAuth);
  writeJSON(w, 200, okAnswer());
}

void handleStatus(Client& client, http::Request& req, http::ResponseWriter& w) {
  StatusResult st = client.Status(req.ctx);
  UserInfo who = client.GetUserInfo();
  std::string server = client.ServerURL();
  if (st.err) {
    writeJSON(w, 200,
              json{{"authenticated", !who.username.empty()},
                   {"username", who.username},
                   {"role", who.role},
                   {"server", server},
                   {"error", st.err.text()}});
    return;
  }
  if (!st.map) {
    writeJSON(w, 200, json(nullptr));
    return;
  }
  writeJSON(w, 200, completeStatusAnswer(std::move(*st.map), who, server));
}

void handleCheck(Client& client, const PanelKeyring& keyring, http::Request& req, http::ResponseWriter& w) {
  CheckResult check = client.CheckConnection(req.ctx);
  UserInfo who = client.GetUserInfo();
  json answer{{"connected", !check.err && check.connected},
              {"authenticated", !check.err && check.authenticated},
              {"username", who.username},
              {"role", who.role},
              {"server", client.ServerURL()},
              {"keyring", keyringAnswer(keyring)}};
  if (check.err) answer["error"] = check.err.text();
  writeJSON(w, 200, answer);
}

void handleLogs(Client& client, http::Request& req, http::ResponseWriter& w) {
  AuditResult logs = client.AuditLogs(req.ctx, auditLimitOf(req.queryParam("limit")));
  if (logs.err) {
    writeJSON(w, 502, json{{"error", logs.err.text()}});
    return;
  }
  if (logs.status != 200) {
    writeJSON(w, 401, json{{"error", strformat("Kimlik doğrulama başarısız (HTTP %ld)", logs.status)}});
    return;
  }
  if (!logs.entries) {
    writeJSON(w, 200, json(nullptr));
    return;
  }
  // The entries go out as the server wrote them, checked by the client once:
  // reparsing would change their numbers (1.50, 30-digit integers) and escapes.
  writeRawJSONArray(w, 200, *logs.entries);
}

}  // namespace qf
