// The client's base URL, identity, headers and the Turkish sentences for
// network failures, against the stand-in and against peers that refuse,
// stay silent or speak the wrong protocol.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/connection_pool.h"
#include "client/standin_fixture.h"
#include "support/blackhole.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::Override;
using test::StandIn;

// The wording is written out here and not taken from the client, so a changed sentence in the
// client fails these tests. The address comes first, followed by a colon and a space.
std::string refusedSentence(const std::string& base) {
  return base + ": Sunucuya bağlanılamadı (Bağlantı reddedildi). Sunucunun açık olduğundan emin olun.";
}
std::string timeoutSentence(const std::string& base) {
  return base + ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin.";
}
// Expected in two situations: the handshake fails outright, or it makes no progress until its
// timer ends it.
std::string tlsSentence(const std::string& base) {
  return base +
         ": Sunucu HTTPS desteklemiyor veya TLS zaman aşımına uğradı. Lütfen adresi 'http://' olarak deneyin.";
}

TEST(ClientCore, NormalizeBaseURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "http://localhost:8080"},
      {" \t\n", "http://localhost:8080"},
      {"  http://host:9000/  ", "http://host:9000"},
      {"https://host/path///", "https://host/path"},
      {"host.example", "https://host.example"},
      {"HTTP://host", "https://HTTP://host"},
      {"ftp://host", "https://ftp://host"},
      {"http://host/a/b", "http://host/a/b"},
      // Found by fuzzing: a normalised address has to normalise to itself.
      {"host.example /", "https://host.example"},
      {"https://", "http://localhost:8080"},
      {"/ ", "http://localhost:8080"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalizeBaseURL(in), want) << "'" << in << "'";
    // The second pass feeds each result back in. For "host.example /", removing the slash uncovers
    // a blank, which has to go as well, or another pass would give a different address.
    EXPECT_EQ(normalizeBaseURL(want), want) << "'" << want << "'";
  }
}

// An empty name or role means "leave as it is", while the token is replaced each time, so an empty
// one signs the client out. "ali" gives way to "veli", which then survives both later calls; the
// role goes from "admin" to "user" because the last call names one.
TEST(ClientCore, SetTokenKeepsNameAndRoleWhenEmpty) {
  Client c("http://127.0.0.1:1", "ali", "gizli");
  EXPECT_FALSE(c.HasToken());
  c.SetToken("t1", "veli", "admin");
  c.SetToken("", "", "");
  EXPECT_FALSE(c.HasToken());
  UserInfo who = c.GetUserInfo();
  EXPECT_EQ(who.username, "veli");
  EXPECT_EQ(who.role, "admin");
  EXPECT_EQ(who.token, "");
  c.SetToken("t2", "", "user");
  EXPECT_EQ(c.GetUserInfo().username, "veli");
  EXPECT_EQ(c.GetUserInfo().role, "user");
}

// A blank or comma is kept but puts the whole value in quotes. Semicolons, quotes, backslashes,
// control bytes and bytes outside ASCII are dropped, so "ç" leaves an empty value behind the
// cookie's name.
TEST(ClientCore, TokenCookieForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc123", "quillfen_token=abc123"},
      {"a b", "quillfen_token=\"a b\""},
      {"a,b", "quillfen_token=\"a,b\""},
      {"a;b\"c\\d\x7f\x01", "quillfen_token=abcd"},
      {"ç", "quillfen_token="},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(tokenCookie(token), want) << token;
}

std::string tooLargeSentence(const std::string& base) {
  return base +
         ": Sunucunun yanıtı çok büyük (okuma durduruldu). Adresin bir Quillfen sunucusunu gösterdiğinden emin olun.";
}

// From what libcurl and the system said, or what our own timers and limits
// found, to the sentence the user reads; anything else keeps its own words.
TEST(ClientCore, FriendlyNetworkErrorFollowsTheCause) {
  const std::string base = "http://x";
  const std::string own = "GET http://x/api: what happened";
  struct Case {
    const char* name;
    ErrorKind kind;
    ErrorCause cause;
    std::string want;
  };
  // Each cause pairs libcurl's code with the system's errno, and a failed connect needs both: with
  // ECONNREFUSED it becomes the refused sentence, with EHOSTUNREACH or 0 it keeps its own text. An
  // empty cause leaves the decision to the kind.
  const Case cases[] = {
      {"refused", ErrorKind::Other, {CURLE_COULDNT_CONNECT, ECONNREFUSED}, refusedSentence(base)},
      {"unreachable host", ErrorKind::Other, {CURLE_COULDNT_CONNECT, EHOSTUNREACH}, own},
      {"connect without errno", ErrorKind::Other, {CURLE_COULDNT_CONNECT, 0}, own},
      {"libcurl's time limit", ErrorKind::Other, {CURLE_OPERATION_TIMEDOUT, ETIMEDOUT}, timeoutSentence(base)},
      {"plain HTTP to a handshake", ErrorKind::Other, {CURLE_SSL_CONNECT_ERROR, 0}, tlsSentence(base)},
      {"announced length over the limit", ErrorKind::Other, {CURLE_FILESIZE_EXCEEDED, 0}, tooLargeSentence(base)},
      {"reset by the peer", ErrorKind::Other, {CURLE_RECV_ERROR, ECONNRESET}, own},
      {"unknown host", ErrorKind::Other, {CURLE_COULDNT_RESOLVE_HOST, 0}, own},
      {"our stall timer", ErrorKind::Timeout, {}, timeoutSentence(base)},
      {"our handshake timer", ErrorKind::TlsImpossible, {}, tlsSentence(base)},
      {"our reply limit", ErrorKind::ReplyTooLarge, {}, tooLargeSentence(base)},
      {"the caller gave up", ErrorKind::Canceled, {}, own},
      {"an unreadable reply", ErrorKind::BadReply, {}, own},
      {"nothing known", ErrorKind::Other, {}, own},
      // libcurl's account wins over a kind: a write error we caused is ours
      // only when the failure we recorded replaced it.
      {"libcurl's code decides", ErrorKind::Timeout, {CURLE_RECV_ERROR, ECONNRESET}, own},
  };
  for (const Case& c : cases) {
    Error told = friendlyNetworkError(Error(own, c.kind, c.cause), base);
    EXPECT_TRUE(told) << c.name;
    EXPECT_EQ(told.text(), c.want) << c.name;
    // Only the text may change. Kind and cause have to come through untouched, since callers still
    // tell a cancel from a timeout by them after the translation.
    EXPECT_EQ(told.kind(), c.kind) << c.name;
    EXPECT_EQ(told.cause().curlCode, c.cause.curlCode) << c.name;
    EXPECT_EQ(told.cause().osErrno, c.cause.osErrno) << c.name;
  }
  // No failure in, no failure out: a call that succeeded can be passed through without turning
  // into an error.
  EXPECT_FALSE(friendlyNetworkError(Error(), base));
}

// Adds nothing to its base but the suite name, which TEST_F takes from the class.
class ClientExchange : public test::WithStandIn {};

TEST_F(ClientExchange, HeadersFollowTheToken) {
  Client c(standin().baseURL(), "", "");
  // This snapshot is taken before any token is set, so the POST must go out with neither
  // Authorization nor Cookie. The later calls take new snapshots and carry the token.
  Result<Reply> sent = c.do_(Context::background(), c.Snapshot(), "POST", "/api/logout", nullptr, kSessionReplyLimit);
  ASSERT_FALSE(sent.err) << sent.err.text();
  // The blank shows that the two headers differ: Authorization carries the token as it is, the
  // cookie carries it in quotes.
  c.SetToken("tok en", "", "");
  (void)c.do_(Context::background(), c.Snapshot(), "PUT", "/x.txt", nullptr, kSessionReplyLimit);
  (void)c.get(Context::background(), c.Snapshot(), "/api/auth/status", {{"b", "2 3"}, {"a", "&="}},
              kSessionReplyLimit);

  auto posts = requestsTo("/api/logout");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(StandIn::headerOf(posts[0], "Content-Type"), "application/json");
  EXPECT_EQ(StandIn::headerOf(posts[0], "Authorization"), "");
  EXPECT_EQ(StandIn::headerOf(posts[0], "Cookie"), "");

  auto puts = requestsTo("/x.txt");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(StandIn::headerOf(puts[0], "Content-Type"), "application/json");
  EXPECT_EQ(StandIn::headerOf(puts[0], "Authorization"), "Bearer tok en");
  EXPECT_EQ(StandIn::headerOf(puts[0], "Cookie"), "quillfen_token=\"tok en\"");

  // Query sorted by name and form-encoded; a GET has no Content-Type.
  auto gets = requestsTo("/api/auth/status?a=%26%3D&b=2+3");
  // The lookup uses the exact encoded target, so a different order or encoding would find no
  // request here.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(StandIn::headerOf(gets[0], "Content-Type"), "");
}

TEST_F(ClientExchange, ErrorStatusWithHtmlIsData) {
  const std::string html = "<html><body>Sunucu hatası</body></html>";
  ASSERT_TRUE(standin().override(
      Override{.path = "/api/anything", .status = 500, .body = html, .contentType = "text/html"}));
  Client c(standin().baseURL(), "", "");
  std::string body;
  Result<Reply> got = c.do_(Context::background(), c.Snapshot(), "GET", "/api/anything", nullptr, kSessionReplyLimit);
  // An error status is no failure of the exchange: err stays empty, and status and body reach the
  // caller unchanged, even when the body is not JSON.
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.value().status, 500);
  EXPECT_EQ(got.value().body, html);
}

TEST_F(ClientExchange, HttpsToAPlainServerSuggestsHttp) {
  std::string base = standin().baseURL();
  // Replaces the four letters "http" and leaves "://", host and port alone, so the client starts a
  // TLS handshake with a port that speaks plain HTTP.
  base.replace(0, 4, "https");
  Client c(base, "", "");
  c.SetToken("t", "", "");
  StatusResult st = c.Status(Context::background());
  EXPECT_EQ(st.err.text(), tlsSentence(base));
}

TEST(ClientFailures, ClosedPortIsRefused) {
  Client c("http://127.0.0.1:" + std::to_string(test::closedPort()), "", "");
  LoginResult r = c.Login(Context::background(), "demo", "demo");
  EXPECT_EQ(r.err.text(), refusedSentence(c.ServerURL()));
  // What happened stays readable under the sentence.
  EXPECT_EQ(r.err.cause().curlCode, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(r.err.cause().osErrno, ECONNREFUSED);
}

TEST(ClientFailures, SilentListenerTimesOut) {
  test::BlackholeListener silent;
  ASSERT_TRUE(silent.ok());
  Client c(silent.baseURL(), "", "");
  c.SetToken("t", "", "");

  // The caller's shorter deadline comes first.
  auto start = std::chrono::steady_clock::now();
  // 400 ms is far below the client's own 8 s, so returning before 1500 ms shows that the caller's
  // deadline ended the wait. A deadline that runs out reads as a timeout, unlike a cancel.
  StatusResult st = c.Status(Context::background().withTimeout(400ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.err.text(), timeoutSentence(c.ServerURL()));
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 1500ms);

  // Otherwise the regular client's own limit of 8 s.
  start = std::chrono::steady_clock::now();
  // The same client is used again after its failure. This call really waits out the limit, so the
  // test takes over 8 s.
  st = c.Status(Context::background());
  took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.err.text(), timeoutSentence(c.ServerURL()));
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 10s);
}

// A peer that takes the connection and never answers the handshake: the
// handshake's own limit, counted once TCP is up, ends it well before the
// connect limit that covers TCP and TLS together.
TEST(ClientFailures, StalledTlsHandshakeEndsAtItsOwnLimit) {
  test::BlackholeListener silent;
  ASSERT_TRUE(silent.ok());
  PoolSettings settings;
  settings.tlsHandshakeTimeout = 300ms;
  // The pool is driven directly because its settings can shorten the handshake limit, and its
  // error is seen before any translation into a sentence.
  ConnectionPool pool(settings);
  TransferRequest req;
  req.method = "GET";
  req.url = "https" + silent.baseURL().substr(4) + "/api/auth/status";
  auto start = std::chrono::steady_clock::now();
  Error err = pool.perform(Context::background(), req, nullptr).err;
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.kind(), ErrorKind::TlsImpossible) << err.text();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(friendlyNetworkError(err, "https://x").text(), tlsSentence("https://x"));
}

TEST(ClientFailures, CancellingStopsAWaitingRequestAtOnce) {
  test::BlackholeListener silent;
  ASSERT_TRUE(silent.ok());
  Client c(silent.baseURL(), "", "");
  c.SetToken("t", "", "");
  Context ctx = Context::background().withCancel();
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    // Noted before the cancel, so the measured delay includes all of the cancel's work. The main
    // thread reads it only after join(), which makes the plain variable free of a race.
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  CheckResult check = c.CheckConnection(ctx);
  // Taken before the join, so the time the thread needs to end is not counted against the client.
  auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_TRUE(check.err);
  EXPECT_FALSE(check.connected);
  EXPECT_LT(returnedAt - cancelledAt, 250ms);
  // Not one of the three sentences: the caller gave up, the server did not fail.
  EXPECT_EQ(check.err.text().find("Sunucu"), std::string::npos) << check.err.text();
  EXPECT_EQ(check.err.kind(), ErrorKind::Canceled) << check.err.text();
}

}  // namespace
}  // namespace qf
