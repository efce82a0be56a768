// The one place where a transfer's failure becomes what the user reads.
#include <curl/curl.h>

#include <cerrno>

#include "client/client.h"

namespace qf {

namespace {

enum class Sentence { None, TlsImpossible, Refused, Timeout, ReplyTooLarge };

Sentence sentenceFor(const Error& err) {
  switch (static_cast<CURLcode>(err.cause().curlCode)) {
    case CURLE_OK:  // libcurl had no part: our own timers and limits decided
      break;
    case CURLE_COULDNT_CONNECT:  // refused, or unreachable: only the first has a sentence
      return err.cause().osErrno == ECONNREFUSED ? Sentence::Refused : Sentence::None;
    case CURLE_OPERATION_TIMEDOUT:
      return Sentence::Timeout;
    case CURLE_SSL_CONNECT_ERROR:  // among others, a plain-HTTP answer to the handshake
      return Sentence::TlsImpossible;
    case CURLE_FILESIZE_EXCEEDED:  // an announced length over the limit
      return Sentence::ReplyTooLarge;
    default:
      return Sentence::None;
  }
  switch (err.kind()) {
    case ErrorKind::TlsImpossible:
      return Sentence::TlsImpossible;
    case ErrorKind::Timeout:
      return Sentence::Timeout;
    case ErrorKind::ReplyTooLarge:
      return Sentence::ReplyTooLarge;
    default:
      return Sentence::None;
  }
}

const char* textOf(Sentence s) {
  switch (s) {
    case Sentence::TlsImpossible:
      return ": Sunucu HTTPS desteklemiyor veya TLS zaman aşımına uğradı. Lütfen adresi 'http://' olarak deneyin.";
    case Sentence::Refused:
      return ": Sunucuya bağlanılamadı (Bağlantı reddedildi). Sunucunun açık olduğundan emin olun.";
    case Sentence::Timeout:
      return ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin.";
    case Sentence::ReplyTooLarge:
      return ": Sunucunun yanıtı çok büyük (okuma durduruldu). Adresin bir Quillfen sunucusunu gösterdiğinden emin olun.";
    case Sentence::None:
      break;
  }
  return nullptr;
}

}  // namespace

Error friendlyNetworkError(const Error& err, const std::string& baseURL) {
  if (!err) return err;
  const char* text = textOf(sentenceFor(err));
  return text ? err.retold(baseURL + text) : err;
}

}  // namespace qf
