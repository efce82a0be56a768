// Logging in and out, and asking the server whether the session still holds.
#include <nlohmann/json.hpp>

#include "base/c_string.h"
#include "client/client.h"
#include "client/session_reply.h"

namespace qf {

namespace {

using nlohmann::json;

std::string nonEmptyText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Error unreadableReply(const std::string& why) { return Error("yanıt ayrıştırılamadı: " + why, ErrorKind::BadReply); }

}  // namespace

LoginResult Client::Login(const Context& ctx, const std::string& username, const std::string& password) {
  return LoginAt(ctx, "", username, password);
}

LoginResult Client::LoginAt(const Context& ctx, const std::string& server, const std::string& username,
                            const std::string& password) {
  LoginResult out;
  nlohmann::ordered_json req;
  req["password"] = password;
  req["username"] = username;
  std::string body = req.dump(-1, ' ', false, json::error_handler_t::replace);

  // Both requests go to one server, and only that server's token is kept.
  // Another server is asked without the token held for this one.
  const SessionSnapshot before = Snapshot();
  SessionSnapshot attempt = before;
  if (!server.empty()) attempt.baseURL = normalizeBaseURL(server);
  if (attempt.baseURL != before.baseURL) attempt.token.clear();

  Result<Reply> sent = do_(ctx, attempt, "POST", "/api/login", &body, kSessionReplyLimit);
  if (sent.err) {
    out.err = sent.err;
    return out;
  }
  if (sent.value().status == 404) {
    // Older servers keep the login under /api/auth; if that request fails on
    // the network, the first 404 stands.
    Result<Reply> again = do_(ctx, attempt, "POST", "/api/auth/login", &body, kSessionReplyLimit);
    if (!again.err) sent = std::move(again);
  }
  const Reply& reply = sent.value();
  out.status = reply.status;
  if (reply.status != 200) {
    out.err = Error(loginRefusalText(reply.body, reply.status));
    return out;
  }
  Result<LoginReply> parsed = parseLoginReply(reply.body);
  if (parsed.err) {
    out.err = parsed.err;
    return out;
  }
  const LoginReply& got = parsed.value();
  if (got.token.empty()) {
    out.err = Error("sunucudan geçerli bir oturum anahtarı alınamadı");
    return out;
  }
  if (!adoptLogin(before, attempt.baseURL, got.token, got.username, got.role)) {
    out.err = Error("giriş sırasında sunucu adresi değişti; lütfen yeniden deneyin");
    return out;
  }
  out.token = got.token;
  out.username = got.username;
  out.role = got.role;
  out.server = attempt.baseURL;
  return out;
}

Error Client::Logout(const Context& ctx) {
  (void)do_(ctx, Snapshot(), "POST", "/api/logout", nullptr, kSessionReplyLimit);
  SetToken("", "", "");
  return Error();
}

StatusResult Client::Status(const Context& ctx) {
  StatusResult out;
  SessionSnapshot session = Snapshot();
  if (session.token.empty()) {
    out.map = json::object({{"authenticated", false}});
    out.status = 200;
    return out;
  }
  Result<Reply> got = get(ctx, session, "/api/auth/status", {}, kSessionReplyLimit);
  if (got.err) {
    out.err = got.err;
    return out;
  }
  Result<std::optional<json>> reply = parseStatusReply(got.value().body);
  if (reply.err) {
    out.err = reply.err;
    return out;
  }
  out.status = got.value().status;
  out.map = std::move(reply.value());
  if (out.map) {
    auto it = out.map->find("authenticated");
    if (it != out.map->end() && it->is_boolean() && it->get<bool>()) {
      std::string user = nonEmptyText(*out.map, "username"), role = nonEmptyText(*out.map, "role");
      // The names become the client's own: a NUL is refused as in a login reply.
      if (holdsNul(user) || holdsNul(role)) {
        out = StatusResult{};
        out.err = unreadableReply(std::string("\"") + (holdsNul(user) ? "username" : "role") + "\" holds a NUL byte");
        return out;
      }
      updateIdentity(session, user, role);
    }
  }
  return out;
}

CheckResult Client::CheckConnection(const Context& ctx) {
  CheckResult out;
  // Without a token Status asks nothing and answers "not authenticated".
  StatusResult st = Status(ctx);
  if (st.err) {
    out.err = st.err;
    return out;
  }
  out.connected = true;
  if (st.status == 200 && st.map) {
    auto it = st.map->find("authenticated");
    out.authenticated = it != st.map->end() && it->is_boolean() && it->get<bool>();
  }
  return out;
}

}  // namespace qf
