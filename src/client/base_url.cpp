#include <cerrno>

#include <curl/curl.h>

#include "base/defaults.h"
#include "base/strings.h"
#include "client/client.h"

namespace qf {

std::string normalizeBaseURL(const std::string& raw) {
  std::string u = trimSpace(raw);
  if (u.empty()) return kDefaultServerURL;
  if (!startsWith(u, "http://") && !startsWith(u, "https://")) u = "https://" + u;
  // A normalised address must normalise to itself (a refused login puts the
  // old one back through here, and the saved one is read again at start):
  // blanks uncovered by the slashes go too, and a scheme left alone names no
  // server at all.
  for (size_t before = 0; before != u.size();) {
    before = u.size();
    while (!u.empty() && u.back() == '/') u.pop_back();
    u = trimSpace(u);
  }
  if (u == "http:" || u == "https:") return kDefaultServerURL;
  return u;
}

Error friendlyNetworkError(const Error& err, const std::string& baseURL) {
  if (!err) return err;
  switch (err.curlCode()) {
    case CURLE_SSL_CONNECT_ERROR:  // handshake stalled, or a plain-HTTP answer to TLS
      return Error(baseURL +
                   ": Sunucu HTTPS desteklemiyor veya TLS zaman aşımına uğradı. Lütfen adresi 'http://' olarak deneyin.");
    case CURLE_COULDNT_CONNECT:
      if (err.osErrno() == ECONNREFUSED)
        return Error(baseURL + ": Sunucuya bağlanılamadı (Bağlantı reddedildi). Sunucunun açık olduğundan emin olun.");
      return err;
    case CURLE_OPERATION_TIMEDOUT:
      return Error(baseURL + ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin.");
    case CURLE_FILESIZE_EXCEEDED:  // a reply over its limit (client.h)
      return Error(baseURL + ": Sunucunun yanıtı çok büyük (okuma durduruldu). "
                             "Adresin bir Quillfen sunucusunu gösterdiğinden emin olun.");
    default:
      return err;
  }
}

}  // namespace qf
