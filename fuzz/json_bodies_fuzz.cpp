// The JSON bodies the panel reads: the login body and the local-upload body,
// read directly and through the real router with the key, plus the "limit"
// reading of the audit log. The answers must follow the endpoints' rules in
// order, and a refused login must leave the client addressing its old server
// with its old token. A lone surrogate escape reads as U+FFFD.
//
// Input: one control byte, then the body. Control bit 0: send a method other
// than POST; bits 1-3: body chunk size (0: unbounded); bit 4: leave the key out.
// Logins are run only against servers on closed loopback ports, so nothing
// leaves the machine.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "client/client.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/json_model.h"
#include "fuzz/panel_request.h"
#include "panel/local_handler.h"
#include "panel/remote_path_check.h"
#include "panel/session_endpoints.h"
#include "panel/upload_endpoints.h"

using namespace qf;
using qf::fuzz::show;
using nlohmann::json;

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kServer = "http://127.0.0.1:1";

// A text field: missing or null reads as "", a string as itself, anything else spoils the body.
bool textOf(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool switchOf(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

int referenceLimit(std::string_view v) {
  if (v.empty()) return 50;
  bool negative = v[0] == '-';
  if (v[0] == '+' || v[0] == '-') v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 50;
  if (negative) return 50;  // below 1, or out of range: either way the default
  size_t first = v.find_first_not_of('0');
  if (first == std::string_view::npos) return 50;
  v.remove_prefix(first);
  if (v.size() > 19 || (v.size() == 19 && v > "9223372036854775807")) return 50;
  if (v.size() > 4) return 1000;
  int n = std::stoi(std::string(v));
  return n > 1000 ? 1000 : n;
}

void checkPanelHeaders(const fuzz::RecordingWriter& w) {
  FUZZ_CHECK(w.getHeader("Cache-Control") == "no-store", "answer %d without no-store", w.status);
  FUZZ_CHECK(w.getHeader("X-Content-Type-Options") == "nosniff", "answer %d without nosniff", w.status);
}

void checkAnswer(const fuzz::RecordingWriter& w, int status, const json& body) {
  checkPanelHeaders(w);
  // Answers carry invalid UTF-8 (a decoder's text quoting the body) as U+FFFD.
  const json want = json::parse(body.dump(-1, ' ', false, json::error_handler_t::replace));
  FUZZ_CHECK(w.status == status && w.json() == want, "answered %d %s, expected %d %s", w.status,
             show(w.body).c_str(), status, show(want.dump()).c_str());
}

struct Controls {
  std::string method;
  size_t chunk;
  bool withKey;
};

fuzz::RecordingWriter serve(const http::Handler& router, const Controls& c, const char* path,
                            const std::string& body, const Context& ctx) {
  http::Headers headers{{"Content-Type", "application/json"}};
  if (c.withKey) headers.emplace_back("X-Tray-Api-Key", kKey);
  http::Request req = fuzz::makeRequest(c.method, path, "", headers, body, c.chunk);
  req.ctx = ctx;
  fuzz::RecordingWriter w;
  router(req, w);
  return w;
}

void fuzzLogin(Client& client, const http::Handler& router, const Controls& c, const std::string& body) {
  std::optional<LoginBody> parsed = parseLoginBody(body);
  json whole = json::parse(fuzz::lonesAsReplacement(body), nullptr, false);
  if (!whole.is_discarded()) {
    LoginBody want;
    bool ok = whole.is_object() && textOf(whole, "username", want.username) &&
              textOf(whole, "password", want.password) && textOf(whole, "server", want.server) &&
              switchOf(whole, "remember", want.remember);
    // A NUL would cut the address, or the name, short in a C call.
    for (const std::string* t : {&want.username, &want.password, &want.server})
      ok = ok && t->find('\0') == std::string::npos;
    FUZZ_CHECK(parsed.has_value() == ok, "login body %s %s", show(body).c_str(), ok ? "refused" : "taken");
    if (ok)
      FUZZ_CHECK(parsed->username == want.username && parsed->password == want.password &&
                     parsed->server == want.server && parsed->remember == want.remember,
                 "login body %s read wrongly", show(body).c_str());
  }
  // Only servers that cannot answer: nothing may leave the machine.
  if (parsed && !parsed->server.empty() && normalizeBaseURL(parsed->server) != kServer &&
      normalizeBaseURL(parsed->server) != "http://127.0.0.1:2")
    return;

  // No login here can succeed, so the client still addresses kServer.
  client.SetToken("old-token", "old-user", "old-role");
  fuzz::RecordingWriter w = serve(router, c, "/api/login", body, Context::background());
  if (!c.withKey) {
    checkAnswer(w, 403, json{{"ok", false}, {"error", "Geçersiz yetki token'ı (CSRF Koruması)"}});
  } else if (c.method != "POST") {
    checkAnswer(w, 405, json{{"ok", false}, {"error", "POST bekleniyor"}});
  } else if (!parsed) {
    checkAnswer(w, 400, json{{"ok", false}, {"error", "Geçersiz istek gövdesi"}});
  } else if (parsed->username.empty() || parsed->password.empty()) {
    checkAnswer(w, 400, json{{"ok", false}, {"error", "Kullanıcı adı ve şifre zorunludur"}});
  } else {
    checkPanelHeaders(w);
    json answer = w.json();
    FUZZ_CHECK(w.status == 200 && answer.is_object() && answer.value("ok", true) == false &&
                   answer.value("error", "").find("Bağlantı reddedildi") != std::string::npos,
               "refused login answered %d %s", w.status, show(w.body).c_str());
  }
  UserInfo after = client.GetUserInfo();
  FUZZ_CHECK(client.ServerURL() == kServer, "after a refused login the client addresses %s",
             show(client.ServerURL()).c_str());
  FUZZ_CHECK(after.token == "old-token" && after.username == "old-user" && after.role == "old-role",
             "after a refused login the session is %s/%s/%s", show(after.token).c_str(),
             show(after.username).c_str(), show(after.role).c_str());
}

void fuzzUploadLocal(const http::Handler& router, const Controls& c, const std::string& body) {
  Result<UploadLocalBody> result = parseUploadLocalBody(body);
  const bool ok = !result.err;
  const std::string why = result.err.text();
  json whole = json::parse(fuzz::lonesAsReplacement(body), nullptr, false);
  if (!whole.is_discarded()) {
    bool shapeOK = whole.is_object();
    std::vector<std::string> paths;
    std::string target;
    if (shapeOK && whole.contains("paths") && !whole["paths"].is_null()) {
      shapeOK = whole["paths"].is_array();
      if (shapeOK)
        for (const auto& p : whole["paths"]) {
          if (!p.is_null() && !p.is_string()) shapeOK = false;
          if (p.is_string()) paths.push_back(p.get<std::string>());
          if (p.is_null()) paths.emplace_back();
        }
    }
    if (shapeOK) shapeOK = textOf(whole, "targetPath", target);
    FUZZ_CHECK(ok == shapeOK, "upload-local body %s %s", show(body).c_str(), ok ? "taken" : "refused");
    if (ok)
      FUZZ_CHECK(result.value().paths == paths && result.value().targetPath == target,
                 "upload-local body read wrongly");
  }

  // A context that has already ended: folders stop at once and files are
  // never sent, so arbitrary paths cost nothing.
  Context ended = Context::background().withCancel();
  ended.cancel();
  fuzz::RecordingWriter w = serve(router, c, "/api/upload-local", body, ended);
  if (!c.withKey) return checkAnswer(w, 403, json{{"ok", false}, {"error", "Geçersiz yetki token'ı (CSRF Koruması)"}});
  if (c.method != "POST") return checkAnswer(w, 405, json{{"ok", false}});
  if (!ok) return checkAnswer(w, 400, json{{"error", "Geçersiz istek: " + why}});
  const UploadLocalBody& parsed = result.value();
  if (parsed.paths.empty()) return checkAnswer(w, 400, json{{"error", "Yol verilmedi"}});
  size_t folders = 0;
  bool anyFile = false;
  // A NUL would cut a path short in every system call: refused like a climb.
  auto holdsNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  for (const auto& entry : parsed.paths) {
    std::string p = trimSpace(entry);
    if (p.empty() || holdsNul(p) || isUnsafeRemotePath(p))
      return checkAnswer(w, 400, json{{"error", "Güvensiz yol: " + p}});
    if (p[0] != '/') return checkAnswer(w, 400, json{{"error", "Mutlak yol gerekli: " + p}});
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return checkAnswer(w, 400, json{{"error", "Dosya bulunamadı: " + p}});
      continue;
    }
    if (S_ISDIR(st.st_mode))
      ++folders;
    else
      anyFile = true;
  }
  if (holdsNul(parsed.targetPath))
    return checkAnswer(w, 400, json{{"error", "Güvensiz yol: " + trimSpace(parsed.targetPath)}});
  checkPanelHeaders(w);
  json answer = w.json();
  if (anyFile) {
    const json canceledAnswer = {{"error", "operation canceled"}};
    FUZZ_CHECK(w.status == 502 && answer == canceledAnswer, "answered %d %s", w.status,
               show(w.body).c_str());
    return;
  }
  FUZZ_CHECK(w.status == 200 && answer.is_object() && answer["ok"] == false && answer["count"] == 0 &&
                 answer["partial"] == false,
             "answered %d %s", w.status, show(w.body).c_str());
  size_t stopped = 0;
  if (answer["results"].is_array())
    for (const auto& r : answer["results"])
      if (r.value("error", "") == "operation canceled") ++stopped;
  FUZZ_CHECK(stopped == folders, "%zu folders, %zu stopped walks: %s", folders, stopped, show(w.body).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto client = std::make_shared<Client>(kServer, "", "");
  static http::Handler router = newLocalHandler(PanelConfig{client, kKey, ""});
  fuzz::Input in(data, size);
  const uint8_t control = in.byte();
  const Controls c{(control & 1) ? "PUT" : "POST", static_cast<size_t>((control >> 1) & 7), !(control & 16)};
  const std::string body(in.rest());

  const std::string limitValue = body.substr(0, body.find('\n'));
  FUZZ_CHECK(auditLimitOf(limitValue) == referenceLimit(limitValue), "limit %s gave %d, expected %d",
             show(limitValue).c_str(), auditLimitOf(limitValue), referenceLimit(limitValue));

  fuzzLogin(*client, router, c, body);
  fuzzUploadLocal(router, c, body);
  return 0;
}
