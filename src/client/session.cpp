// Logging in and out, and asking the server whether the session still holds.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "client/client.h"

namespace qf {

namespace {

using nlohmann::json;

// A member that must be a text when present; null counts as absent.
bool textMember(const json& obj, const char* key, std::string& out, std::string& why) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    why = std::string("json: cannot unmarshal ") + it->type_name() + " into field \"" + key + "\" of type string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

std::string nonEmptyText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

LoginResult Client::Login(const Context& ctx, const std::string& username, const std::string& password) {
  LoginResult out;
  nlohmann::ordered_json req;
  req["password"] = password;
  req["username"] = username;
  std::string body = req.dump(-1, ' ', false, json::error_handler_t::replace);

  // Both requests go to one server, and only that server's token is kept.
  SessionSnapshot session = Snapshot();
  std::string reply;
  Error err;
  HttpResponse resp = do_(ctx, session, "POST", "/api/login", &body, kSessionReplyLimit, reply, err);
  if (err) {
    out.err = err;
    return out;
  }
  if (resp.status == 404) {
    // Older servers keep the login under /api/auth; if that request fails on
    // the network, the first 404 stands.
    std::string reply2;
    Error err2;
    HttpResponse resp2 = do_(ctx, session, "POST", "/api/auth/login", &body, kSessionReplyLimit, reply2, err2);
    if (!err2) {
      resp = resp2;
      reply = std::move(reply2);
    }
  }

  if (resp.status == 200) {
    std::string why;
    json obj;
    try {
      obj = json::parse(reply);
    } catch (const json::exception& e) {
      why = e.what();
    }
    if (!why.empty()) {
    } else if (!obj.is_object() && !obj.is_null()) {
      why = std::string("json: cannot unmarshal ") + obj.type_name() + " into a login reply";
    }
    std::string status, token, user, role;
    if (why.empty() && obj.is_object()) {
      textMember(obj, "status", status, why) && textMember(obj, "token", token, why) &&
          textMember(obj, "username", user, why) && textMember(obj, "role", role, why);
    }
    if (!why.empty()) {
      out.err = Error("yanıt ayrıştırılamadı: " + why);
      return out;
    }
    if (token.empty()) {
      out.err = Error("sunucudan geçerli bir oturum anahtarı alınamadı");
      return out;
    }
    if (!adoptLogin(session, token, user, role)) {
      out.err = Error("giriş sırasında sunucu adresi değişti; lütfen yeniden deneyin");
      return out;
    }
    out.token = token;
    out.username = user;
    out.role = role;
    return out;
  }

  json obj = json::parse(reply, nullptr, false);
  std::string msg;
  if (obj.is_object()) {
    msg = nonEmptyText(obj, "error");
    if (msg.empty()) msg = nonEmptyText(obj, "message");
  }
  if (msg.empty()) msg = strformat("Giriş başarısız (HTTP %ld)", resp.status);
  out.err = Error(msg);
  return out;
}

Error Client::Logout(const Context& ctx) {
  std::string reply;
  Error ignored;
  do_(ctx, Snapshot(), "POST", "/api/logout", nullptr, kSessionReplyLimit, reply, ignored);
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
  std::string reply;
  Error err;
  long status = get(ctx, session, "/api/auth/status", {}, kSessionReplyLimit, reply, err);
  if (err) {
    out.err = err;
    return out;
  }
  out.status = status;
  if (!reply.empty()) {
    json obj = json::parse(reply, nullptr, false);
    if (!obj.is_discarded() && obj.is_object()) out.map = std::move(obj);
  }
  if (out.map) {
    auto it = out.map->find("authenticated");
    if (it != out.map->end() && it->is_boolean() && it->get<bool>())
      updateIdentity(session, nonEmptyText(*out.map, "username"), nonEmptyText(*out.map, "role"));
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
