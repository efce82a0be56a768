/*
 * Keeps one session (server address, identity and token) behind a reader-writer lock and sends
 * requests through a connection pool set up from the environment. A caller takes a snapshot of the
 * session and hands it to get() or do_(), which work from that copy and never touch the lock, so a
 * slow exchange holds up no login or logout. Answers that change the session come back through
 * adoptLogin() and updateIdentity(), which first compare the snapshot with the current state and
 * drop a result that has been overtaken.
 */
#include "client/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/percent_encoding.h"
#include "client/connection_pool.h"

namespace qf {

namespace {

// Printable ASCII without the quote, semicolon and backslash. Blank and comma pass here;
// tokenCookie() quotes the value for them.
bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// A variable's text; "" when unset. An empty one counts as unset, as libcurl
// reads the environment.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

PoolSettings settingsFromEnvironment() {
  PoolSettings s;
  // An explicit opt-in, compared exactly: "TRUE", "1" or " true" keep verification on.
  const char* insecure = std::getenv("QUILLFEN_INSECURE_TLS");
  s.insecureTLS = insecure && std::string(insecure) == "true";
  if (s.insecureTLS) {
    logLine("QUILLFEN_INSECURE_TLS=true: sunucu sertifikaları doğrulanmıyor; "
            "bağlantı araya girenlere karşı korumasız.");
    return s;
  }
  // Trusted certificates as the curl tool finds them, so that a private CA
  // can be trusted for this program alone, without root: CURL_CA_BUNDLE
  // alone when set; otherwise SSL_CERT_DIR (a folder of hashed
  // certificates) and SSL_CERT_FILE (a bundle), each when set.
  s.caBundle = envText("CURL_CA_BUNDLE");
  // An empty CURL_CA_BUNDLE falls through to the other two variables, just as an unset one does.
  if (s.caBundle.empty()) {
    s.caPath = envText("SSL_CERT_DIR");
    s.caBundle = envText("SSL_CERT_FILE");
  }
  return s;
}

}  // namespace

std::string tokenCookie(const std::string& token) {
  std::string v;
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char.
  for (unsigned char c : token)
    if (validCookieValueByte(c)) v.push_back(static_cast<char>(c));
  // Quotes go on after the filter, which would strip them: a;b c becomes ab c and is then sent as
  // "ab c".
  if (!v.empty() && v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  return "quillfen_token=" + v;
}

// The environment is read once, here; later changes to it do not reach this client's pool. Token
// and role start empty.
Client::Client(const std::string& serverURL, const std::string& username, const std::string& password)
    : baseURL_(normalizeBaseURL(serverURL)),
      username_(username),
      password_(password),
      pool_(std::make_unique<ConnectionPool>(settingsFromEnvironment())) {}

// Defined here because destroying the unique_ptr needs the complete ConnectionPool, which the
// header only declares.
Client::~Client() = default;

std::string Client::ServerURL() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return baseURL_;
}

bool Client::HasToken() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return !token_.empty();
}

// The token is always replaced, even by an empty one, whereas an empty name or role keeps the old
// value.
void Client::SetToken(const std::string& token, const std::string& username, const std::string& role) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  token_ = token;
  if (!username.empty()) username_ = username;
  if (!role.empty()) role_ = role;
}

UserInfo Client::GetUserInfo() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return UserInfo{username_, role_, token_};
}

SessionSnapshot Client::Snapshot() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return SessionSnapshot{baseURL_, username_, role_, token_};
}

bool Client::adoptLogin(const SessionSnapshot& before, const std::string& server, const std::string& token,
                        const std::string& username, const std::string& role) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  // Checked under the same exclusive lock as the switch, so no other change can slip in between.
  // Only the address counts: a token replaced meanwhile on the same server does not stop the
  // login.
  if (baseURL_ != before.baseURL) return false;
  baseURL_ = server;
  token_ = token;
  if (!username.empty()) username_ = username;
  if (!role.empty()) role_ = role;
  return true;
}

void Client::updateIdentity(const SessionSnapshot& askedOf, const std::string& username, const std::string& role) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  // The token is compared too, so a late answer about an earlier login cannot overwrite the
  // identity of the present one.
  if (baseURL_ != askedOf.baseURL || token_ != askedOf.token) return;
  if (!username.empty()) username_ = username;
  if (!role.empty()) role_ = role;
}

std::vector<std::string> SessionSnapshot::authHeaders() const {
  if (token.empty()) return {};
  return {"Authorization: Bearer " + token, "Cookie: " + tokenCookie(token)};
}

Result<Reply> Client::do_(const Context& ctx, const SessionSnapshot& session, const std::string& method,
                          const std::string& path, const std::string* body, size_t replyLimit) {
  const std::string& base = session.baseURL;
  TransferRequest req;
  req.method = method;
  req.url = base + path;
  // Parsed only as a check, so an unusable address fails before a pool unit is taken. The handle
  // can go before the error is worded, as libcurl's error texts are static.
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return Error("cannot parse the address " + req.url + ": " + curl_url_strerror(uc));
  req.headers = session.authHeaders();
  if (method == "POST" || method == "PUT") req.headers.push_back("Content-Type: application/json");
  // Borrowed, not copied; that is enough because perform() returns only once the exchange is over.
  req.body = body;
  req.replyLimit = replyLimit;
  Reply reply;
  Result<HttpResponse> resp = pool_->perform(ctx, req, &reply.body);
  if (resp.err) return friendlyNetworkError(resp.err, base);
  reply.status = resp.value().status;
  // Any HTTP status counts as a reply: a 404 or 500 arrives here without an error, and the caller
  // must look at status.
  return reply;
}

Result<Reply> Client::get(const Context& ctx, const SessionSnapshot& session, const std::string& path,
                          const std::map<std::string, std::string>& query, size_t replyLimit) {
  std::string target = path;
  // The path must hold no query of its own when parameters are given, as "?" is added regardless:
  // "/x" with a=1 and b=2 becomes "/x?a=1&b=2".
  if (!query.empty()) {
    target += "?";
    bool first = true;
    for (const auto& [k, v] : query) {
      if (!first) target += "&";
      first = false;
      target += percentEncode(k, UrlPart::queryComponent) + "=" + percentEncode(v, UrlPart::queryComponent);
    }
  }
  return do_(ctx, session, "GET", target, nullptr, replyLimit);
}

}  // namespace qf
