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
  struct Sentence {
    ErrorKind kind;
    const char* text;
  };
  static constexpr Sentence sentences[] = {
      {ErrorKind::TlsImpossible,
       ": Sunucu HTTPS desteklemiyor veya TLS zaman aşımına uğradı. Lütfen adresi 'http://' olarak deneyin."},
      {ErrorKind::Refused, ": Sunucuya bağlanılamadı (Bağlantı reddedildi). Sunucunun açık olduğundan emin olun."},
      {ErrorKind::Timeout, ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin."},
      {ErrorKind::ReplyTooLarge,
       ": Sunucunun yanıtı çok büyük (okuma durduruldu). Adresin bir Quillfen sunucusunu gösterdiğinden emin olun."},
  };
  if (!err) return err;
  for (const Sentence& s : sentences)
    if (s.kind == err.kind()) return Error(baseURL + s.text, err.kind());
  return err;
}

}  // namespace qf
