#include "panel/guard.h"

#include <sys/resource.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/descriptors.h"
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

http::Handler refuseNearDescriptorLimit(http::Handler endpoint) {
  return [endpoint = std::move(endpoint)](http::Request& req, http::ResponseWriter& w) {
    rlimit rl{};
    long reserve = 64;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      reserve = std::max(reserve, static_cast<long>(rl.rlim_cur / 8));
    if (std::optional<long> left = descriptorsLeft(); left && *left < reserve) {
      writeJSON(w, 503, nlohmann::json{{"ok", false},
                                       {"error", "Çok fazla açık bağlantı var; biraz sonra yeniden deneyin."}});
      return;
    }
    endpoint(req, w);
  };
}

}  // namespace qf
