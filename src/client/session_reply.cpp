#include "client/session_reply.h"

#include "base/c_string.h"
#include "base/json_read.h"
#include "base/log.h"

namespace qf {

namespace {

using nlohmann::json;

Error unreadableReply(const std::string& why) { return Error("yanıt ayrıştırılamadı: " + why, ErrorKind::BadReply); }

// A member that must be a text when present; null counts as absent. A NUL
// inside is refused here: the token goes into headers and the environment,
// the names into the tray's tooltip, all of which would cut it short.
Error textMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return unreadableReply(std::string("\"") + key + "\" is " + it->type_name() + ", not a text");
  std::string text = it->get<std::string>();
  if (holdsNul(text)) return unreadableReply(std::string("\"") + key + "\" holds a NUL byte");
  out = std::move(text);
  return Error();
}

// The token is sent back in the Authorization and Cookie headers of every
// request: a line break in it would add header lines of the server's
// choosing, any other control byte makes the header invalid.
Error checkToken(const std::string& token) {
  if (token.size() > kMaxTokenSize)
    return unreadableReply("\"token\" is longer than " + std::to_string(kMaxTokenSize) + " bytes");
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7F) return unreadableReply("\"token\" holds a control character");
  return Error();
}

std::string nonEmptyText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Result<LoginReply> parseLoginReply(std::string_view body) {
  Result<json> read = readJson(body);
  if (read.err) return unreadableReply(read.err.text());
  const json& obj = read.value();
  if (!obj.is_object() && !obj.is_null())
    return unreadableReply(std::string("a login reply is an object, not ") + obj.type_name());
  LoginReply reply;
  if (obj.is_object()) {
    std::string status;
    const std::pair<const char*, std::string*> members[] = {
        {"status", &status}, {"token", &reply.token}, {"username", &reply.username}, {"role", &reply.role}};
    for (const auto& [key, into] : members)
      if (Error err = textMember(obj, key, *into)) return err;
    if (Error err = checkToken(reply.token)) return err;
  }
  return reply;
}

std::string loginRefusalText(std::string_view body, long status) {
  Result<json> read = readJson(body);
  std::string msg;
  if (!read.err && read.value().is_object()) {
    msg = nonEmptyText(read.value(), "error");
    if (msg.empty()) msg = nonEmptyText(read.value(), "message");
  }
  return msg.empty() ? strformat("Giriş başarısız (HTTP %ld)", status) : msg;
}

Result<std::optional<json>> parseStatusReply(std::string_view body) {
  if (body.empty()) return std::optional<json>();
  Result<json> read = readJson(body);
  if (read.err) {
    // Not JSON at all is no object, as before; a value too deep to hold is a
    // reply the panel cannot pass on, and it says so.
    if (isTooDeep(read.err)) return unreadableReply(read.err.text());
    return std::optional<json>();
  }
  if (!read.value().is_object()) return std::optional<json>();
  return std::optional<json>(std::move(read).value());
}

}  // namespace qf
