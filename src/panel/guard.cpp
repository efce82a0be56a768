#include "panel/guard.h"

#include <nlohmann/json.hpp>

#include "panel/json_writer.h"

namespace qf {

bool keyMatches(std::string_view presented, std::string_view key) {
  // The key's length is no secret (always 32), only its bytes are.
  if (key.empty() || presented.size() != key.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    diff = diff | static_cast<unsigned char>(presented[i] ^ key[i]);
  }
  return diff == 0;
}

void setGuardHeaders(http::ResponseWriter& w) {
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("X-Frame-Options", "DENY");
}

http::Handler requireApiKey(http::Handler endpoint, std::string key) {
  return [endpoint = std::move(endpoint), key = std::move(key)](http::Request& req, http::ResponseWriter& w) {
    setGuardHeaders(w);
    // The event stream cannot send custom headers, hence the query fallback.
    if (keyMatches(req.header("X-Tray-Api-Key"), key) || keyMatches(req.queryParam("token"), key)) {
      endpoint(req, w);
      return;
    }
    writeJSON(w, 403, nlohmann::json{{"ok", false}, {"error", "Geçersiz yetki token'ı (CSRF Koruması)"}});
  };
}

}  // namespace qf
