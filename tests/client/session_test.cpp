// Login, logout, status and the connection check against the stand-in server,
// with its answers bent where a case needs it.
#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "client/session_reply.h"
#include "client/standin_fixture.h"
#include "support/blackhole.h"

namespace qf {
namespace {

using nlohmann::json;
using test::Override;
using test::StandIn;

class Session : public test::WithStandIn {
 protected:
  // The base class set-up runs first because the client takes its address from standin().
  void SetUp() override {
    WithStandIn::SetUp();
    client = std::make_unique<Client>(standin().baseURL(), "", "");
  }

  // A client that has logged in once already, so later failures can be seen
  // to leave its state alone.
  void loginFirst() {
    LoginResult r = client->Login(Context::background(), "demo", "demo");
    // A failed ASSERT in a helper leaves only the helper, not the test that called it, so the
    // caller would carry on with before still unfilled.
    ASSERT_FALSE(r.err) << r.err.text();
    before = client->GetUserInfo();
    ASSERT_FALSE(before.token.empty());
  }

  // Needs loginFirst to have run; otherwise before is empty and the comparison says nothing about
  // a kept session.
  void expectUnchanged() {
    UserInfo now = client->GetUserInfo();
    EXPECT_EQ(now.token, before.token);
    EXPECT_EQ(now.username, before.username);
    EXPECT_EQ(now.role, before.role);
  }

  bool answerLogin(const char* path, int status, const std::string& body) {
    return standin().override(Override{.method = "POST", .path = path, .status = status, .body = body, .times = 1});
  }

  // Starts over on serverURL with the session the client holds, as a
  // start with a saved session does.
  void moveTo(const std::string& serverURL) {
    // The session has to be read before the next line destroys the client that holds it.
    UserInfo who = client->GetUserInfo();
    client = std::make_unique<Client>(serverURL, "", "");
    // Without a token nothing is carried over, not even the user name and role, so the new client
    // starts with no session.
    if (!who.token.empty()) client->SetToken(who.token, who.username, who.role);
  }

  std::unique_ptr<Client> client;
  UserInfo before;
};

TEST_F(Session, LoginOnTheFirstPath) {
  LoginResult r = client->Login(Context::background(), "demo", "demo");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_FALSE(r.token.empty());
  EXPECT_EQ(r.username, "demo");
  EXPECT_EQ(r.role, "admin");
  UserInfo who = client->GetUserInfo();
  EXPECT_EQ(who.token, r.token);
  EXPECT_EQ(who.username, "demo");
  EXPECT_EQ(who.role, "admin");

  auto sent = requestsTo("/api/login");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so key order and spacing count, not just the values.
  EXPECT_EQ(sent[0]["body"], R"({"password":"demo","username":"demo"})");
  EXPECT_EQ(StandIn::headerOf(sent[0], "Content-Type"), "application/json");
  // No token yet: no authentication headers at all.
  EXPECT_EQ(StandIn::headerOf(sent[0], "Authorization"), "");
  EXPECT_EQ(StandIn::headerOf(sent[0], "Cookie"), "");
  // The second path is a fallback and must stay untouched when the first one answers with success.
  EXPECT_TRUE(requestsTo("/api/auth/login").empty());
}

TEST_F(Session, LoginFallsBackToTheSecondPathOn404) {
  ASSERT_TRUE(answerLogin("/api/login", 404, ""));
  LoginResult r = client->Login(Context::background(), "demo", "demo");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(client->HasToken());
  auto second = requestsTo("/api/auth/login");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["body"], R"({"password":"demo","username":"demo"})");
}

TEST_F(Session, RefusedLoginsSayWhyAndChangeNothing) {
  struct Case {
    const char* name;
    int firstStatus;
    std::string firstBody;
    int secondStatus;  // 0: the second path is not bent
    std::string secondBody;
    bool secondDrops;  // the second request fails on the network
    std::string error;
  };
  // The message is the first non-empty string among error and message, and failing that the HTTP
  // status. With {"error":5,"message":"mesaj"} the number is passed over and "mesaj" is reported.
  // A 200 reply without a usable token is a failure too, with its own sentence.
  const Case cases[] = {
      {"both paths 404 without a body", 404, "", 404, "", false, "Giriş başarısız (HTTP 404)"},
      {"second 404 with an error", 404, "", 404, R"({"error":"ikinci yol yok"})", false, "ikinci yol yok"},
      {"second fails on the network: the first 404 stands", 404, R"({"message":"birinci"})", 0, "", true,
       "birinci"},
      {"error wins over message", 401, R"({"error":"Geçersiz şifre","message":"başka"})", 0, "", false,
       "Geçersiz şifre"},
      {"empty error falls to message", 401, R"({"error":"","message":"mesaj"})", 0, "", false, "mesaj"},
      {"error of another type falls to message", 403, R"({"error":5,"message":"mesaj"})", 0, "", false, "mesaj"},
      {"HTML error page", 500, "<html>hata</html>", 0, "", false, "Giriş başarısız (HTTP 500)"},
      {"JSON that is no object", 400, "[\"a\"]", 0, "", false, "Giriş başarısız (HTTP 400)"},
      {"empty token", 200, R"({"status":"ok","token":"","username":"x","role":"y"})", 0, "", false,
       "sunucudan geçerli bir oturum anahtarı alınamadı"},
      {"missing token", 200, R"({"status":"ok","username":"x"})", 0, "", false,
       "sunucudan geçerli bir oturum anahtarı alınamadı"},
      {"null reply", 200, "null", 0, "", false, "sunucudan geçerli bir oturum anahtarı alınamadı"},
  };
  // One login serves all the rows, since each of them must leave the session exactly as it found
  // it.
  loginFirst();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(answerLogin("/api/login", c.firstStatus, c.firstBody));
    if (c.secondStatus) {
      ASSERT_TRUE(answerLogin("/api/auth/login", c.secondStatus, c.secondBody));
    }
    // Twice: a request on a reused connection that dies unanswered is retried once.
    if (c.secondDrops) {
      ASSERT_TRUE(standin().override(Override{.method = "POST", .path = "/api/auth/login", .drop = true, .times = 2}));
    }
    LoginResult r = client->Login(Context::background(), "demo", "demo");
    EXPECT_EQ(r.err.text(), c.error);
    EXPECT_TRUE(r.token.empty());
    expectUnchanged();
  }
}

TEST_F(Session, UnreadableLoginRepliesAreReported) {
  loginFirst();
  // A NUL would cut the token short in headers and the environment, and a
  // name in the tray's tooltip.
  const std::string bodies[] = {"<html>ok</html>", R"({"token":5})", R"({"token":"t","role":["admin"]})", "[]",
                           R"({"token":"t\u0000x"})", R"({"token":"t","username":"de\u0000mo"})",
                           R"({"token":"t","role":"ad\u0000min"})",
                           // The token goes back in every request's headers: a line break
                           // would add header lines, any control byte spoils the header,
                           // and one too long for libcurl makes every later call fail.
                           R"({"token":"abc\r\nX-Injected: yes"})", R"({"token":"abc\ndef"})",
                           R"({"token":"a\tb"})", R"({"token":"a\u001bb"})", R"({"token":"a\u007fb"})",
                           "{\"token\":\"" + std::string(kMaxTokenSize + 1, 't') + "\"}",
                           "{\"token\":\"" + std::string(600 << 10, 't') + "\"}",
                           "{\"token\":\"t\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}"};
  for (const std::string& body : bodies) {
    // Some bodies run to hundreds of kilobytes, so the trace shows only their start.
    SCOPED_TRACE(body.substr(0, 80));
    ASSERT_TRUE(answerLogin("/api/login", 200, body));
    LoginResult r = client->Login(Context::background(), "demo", "demo");
    // rfind with position 0 tests for a prefix. Only the opening words are fixed; the detail after
    // them differs from body to body.
    EXPECT_EQ(r.err.text().rfind("yanıt ayrıştırılamadı: ", 0), 0u) << r.err.text();
    EXPECT_EQ(r.err.kind(), ErrorKind::BadReply);
    EXPECT_TRUE(r.token.empty());
    expectUnchanged();
  }
}

TEST_F(Session, TokensThatFitAHeaderAreKept) {
  // Blanks, quotes and non-ASCII bytes are no control characters; the
  // cookie quotes them or leaves them out, the Bearer header carries them.
  for (const std::string& token : {std::string("a b\"c"), std::string("çağrı"), std::string(kMaxTokenSize, 't')}) {
    SCOPED_TRACE(token.substr(0, 40));
    // Building the body with json escapes the quote inside the first token, which plain
    // concatenation would not do.
    ASSERT_TRUE(answerLogin("/api/login", 200, json{{"token", token}}.dump()));
    LoginResult r = client->Login(Context::background(), "demo", "demo");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(client->GetUserInfo().token, token);
  }
}

TEST_F(Session, StatusNamesHoldingANulAreRefused) {
  loginFirst();
  // Both replies say authenticated is true, the case in which names are taken over, so the refusal
  // can only come from the NUL in the name or role.
  for (const char* body : {R"({"authenticated":true,"username":"de\u0000mo"})",
                           R"({"authenticated":true,"username":"demo","role":"ad\u0000min"})"}) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(standin().override(
        Override{.method = "GET", .path = "/api/auth/status", .status = 200, .body = body, .times = 1}));
    StatusResult st = client->Status(Context::background());
    EXPECT_EQ(st.err.text().rfind("yanıt ayrıştırılamadı: ", 0), 0u) << st.err.text();
    // A refused reply hands no map on either, so a caller cannot pick up the bad name from there.
    EXPECT_FALSE(st.map);
    expectUnchanged();
  }
}

TEST_F(Session, EmptyNameAndRoleKeepThePreviousOnes) {
  loginFirst();
  ASSERT_TRUE(answerLogin("/api/login", 200, R"({"token":"yeni","username":"","role":""})"));
  LoginResult r = client->Login(Context::background(), "demo", "demo");
  ASSERT_FALSE(r.err) << r.err.text();
  // The result repeats the reply as it came, empty name and role included, while the client's own
  // session takes the new token and keeps demo and admin from the earlier login.
  EXPECT_EQ(r.token, "yeni");
  EXPECT_EQ(r.username, "");
  EXPECT_EQ(r.role, "");
  UserInfo who = client->GetUserInfo();
  EXPECT_EQ(who.token, "yeni");
  EXPECT_EQ(who.username, "demo");
  EXPECT_EQ(who.role, "admin");
}

TEST_F(Session, PasswordsAreSentUntrimmed) {
  // A single blank shows trimming most clearly: it would turn the password into an empty string,
  // and the body checked below would differ.
  LoginResult r = client->Login(Context::background(), "demo", " ");
  EXPECT_EQ(r.err.text(), "Geçersiz kullanıcı adı veya şifre");
  auto sent = requestsTo("/api/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"password":" ","username":"demo"})");
}

TEST_F(Session, LogoutClearsOnlyTheToken) {
  loginFirst();
  // Logout returns an Error, and false means there was none.
  EXPECT_FALSE(client->Logout(Context::background()));
  auto sent = requestsTo("/api/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["bodySize"], 0);
  EXPECT_EQ(StandIn::headerOf(sent[0], "Content-Type"), "application/json");
  // The token travels twice, as a Bearer header and as a cookie, and both are compared with the
  // value recorded before logout cleared it.
  EXPECT_EQ(StandIn::headerOf(sent[0], "Authorization"), "Bearer " + before.token);
  EXPECT_EQ(StandIn::headerOf(sent[0], "Cookie"), "quillfen_token=" + before.token);
  EXPECT_FALSE(client->HasToken());
  UserInfo who = client->GetUserInfo();
  EXPECT_EQ(who.username, "demo");
  EXPECT_EQ(who.role, "admin");
  // The server forgot the token as well.
  EXPECT_EQ(Client(standin().baseURL(), "", "").Status(Context::background()).status, 200);
}

TEST_F(Session, LogoutWithTheServerDown) {
  loginFirst();
  moveTo("http://127.0.0.1:" + std::to_string(test::closedPort()));
  // Logging out counts as done even when the server cannot be reached: no error is returned and
  // the token is dropped locally, while name and role stay.
  EXPECT_FALSE(client->Logout(Context::background()));
  EXPECT_FALSE(client->HasToken());
  EXPECT_EQ(client->GetUserInfo().username, "demo");
  EXPECT_EQ(client->GetUserInfo().role, "admin");
}

TEST_F(Session, StatusWithoutTokenAsksNobody) {
  // Nothing listens on this port, so a request sent by mistake would fail and show up as an error
  // in the checks below.
  moveTo("http://127.0.0.1:" + std::to_string(test::closedPort()));
  StatusResult st = client->Status(Context::background());
  EXPECT_FALSE(st.err);
  EXPECT_EQ(st.status, 200);
  ASSERT_TRUE(st.map);
  EXPECT_EQ(*st.map, json({{"authenticated", false}}));
  CheckResult check = client->CheckConnection(Context::background());
  EXPECT_FALSE(check.err);
  // Without a token the check reports connected although no server is there, because that answer
  // is made locally.
  EXPECT_TRUE(check.connected);
  EXPECT_FALSE(check.authenticated);
  moveTo(standin().baseURL());
  client->Status(Context::background());
  EXPECT_TRUE(requestsTo("/api/auth/status").empty());
}

TEST_F(Session, StatusAndCheckAnswers) {
  struct Case {
    const char* name;
    int status;  // 0: the stand-in's own answer
    std::string body;
    // Empty when the body is not a JSON object; such a reply is still no error.
    std::optional<json> map;
    std::string username;  // the client's user name afterwards
    bool authenticated;
  };
  // Names are taken over only when authenticated is the boolean true, whatever the status: the 401
  // row ends with "mallory", the row with the text "true" stays at "demo". CheckConnection also
  // looks at the status, so that same 401 row counts as not authenticated.
  const Case cases[] = {
      {"the stand-in's own answer", 0, "", json{{"authenticated", true}, {"username", "demo"}, {"role", "admin"}},
       "demo", true},
      {"a new name is taken", 200, R"({"authenticated":true,"username":"ayse","role":"","extra":[1]})",
       json{{"authenticated", true}, {"username", "ayse"}, {"role", ""}, {"extra", {1}}}, "ayse", true},
      {"authenticated as text", 200, R"({"authenticated":"true","username":"mallory"})",
       json{{"authenticated", "true"}, {"username", "mallory"}}, "demo", false},
      {"authenticated false", 200, R"({"authenticated":false,"username":"mallory"})",
       json{{"authenticated", false}, {"username", "mallory"}}, "demo", false},
      {"401 keeps the token", 401, R"({"authenticated":true,"username":"mallory"})",
       json{{"authenticated", true}, {"username", "mallory"}}, "mallory", false},
      {"500 with HTML is data", 500, "<html>hata</html>", std::nullopt, "demo", false},
      {"empty body", 200, "", std::nullopt, "demo", false},
      {"a list is no map", 200, "[true]", std::nullopt, "demo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client and login for each row keep a name taken over in one row, such as "ayse",
    // from leaking into the next.
    client = std::make_unique<Client>(standin().baseURL(), "", "");
    loginFirst();
    for (int call = 0; call < 2; ++call) {  // Status, then CheckConnection
      if (c.status) {
        // The rule is used up by one request, so it is set again for each of the two calls.
        ASSERT_TRUE(standin().override(
            Override{.method = "GET", .path = "/api/auth/status", .status = c.status, .body = c.body, .times = 1}));
      }
      if (call == 0) {
        StatusResult st = client->Status(Context::background());
        EXPECT_FALSE(st.err) << st.err.text();
        EXPECT_EQ(st.status, c.status ? c.status : 200);
        // An empty optional equals only another empty one, so a missing map is not mistaken for an
        // empty object.
        EXPECT_EQ(st.map, c.map);
        EXPECT_EQ(client->GetUserInfo().username, c.username);
      } else {
        CheckResult check = client->CheckConnection(Context::background());
        EXPECT_FALSE(check.err) << check.err.text();
        EXPECT_TRUE(check.connected);
        EXPECT_EQ(check.authenticated, c.authenticated);
      }
      // Checked after both calls: no status reply, not even a 401, may cost the client its token.
      EXPECT_EQ(client->GetUserInfo().token, before.token);
    }
  }
}

TEST_F(Session, StatusAndCheckWithTheServerDown) {
  loginFirst();
  moveTo("http://127.0.0.1:" + std::to_string(test::closedPort()));
  // The port is picked at run time, so the expected sentence is built from the client's address,
  // and only after moveTo has changed it.
  const std::string refused =
      client->ServerURL() + ": Sunucuya bağlanılamadı (Bağlantı reddedildi). Sunucunun açık olduğundan emin olun.";
  StatusResult st = client->Status(Context::background());
  EXPECT_EQ(st.err.text(), refused);
  // Zero means that no HTTP reply arrived at all, unlike the 500 reply above, which is returned as
  // data.
  EXPECT_EQ(st.status, 0);
  EXPECT_FALSE(st.map);
  CheckResult check = client->CheckConnection(Context::background());
  EXPECT_EQ(check.err.text(), refused);
  EXPECT_FALSE(check.connected);
  EXPECT_FALSE(check.authenticated);
  // An unreachable server says nothing about the session, so the token stays, whereas a logout in
  // the same situation drops it.
  EXPECT_TRUE(client->HasToken());
}

}  // namespace
}  // namespace qf
