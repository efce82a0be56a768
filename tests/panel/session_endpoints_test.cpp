// Every answer of the panel's session endpoints, through the real router and
// HTTP server, against the stand-in server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "panel/panel_with_standin.h"
#include "panel/session_endpoints.h"
#include "support/blackhole.h"
#include "support/scratch.h"
#include "support/stderr_capture.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Override;
using test::readFile;

std::string refusedSentence(const std::string& base) {
  return base + ": Sunucuya bağlanılamadı (Bağlantı reddedildi). Sunucunun açık olduğundan emin olun.";
}

// An array nested n levels deep.
std::string brackets(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// An address where the connection is refused at once, so tests of an unreachable server need not
// wait for a timeout.
std::string closedServer() { return "http://127.0.0.1:" + std::to_string(test::closedPort()); }

// The shape every panel API answer shares.
void expectPanelJSON(const test::HttpResponse& r) {
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  // back() on an empty string is undefined, hence the assertion first. It returns from this helper
  // only; the calling test goes on.
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
}

// Adds nothing to the fixture and only gives these tests a suite name of their own.
class SessionEndpoints : public test::PanelWithStandIn {};

TEST_F(SessionEndpoints, EveryEndpointIsGuarded) {
  for (const char* path : {"/api/window/hide", "/api/open-external", "/api/login", "/api/logout", "/api/status",
                           "/api/check", "/api/logs"}) {
    SCOPED_TRACE(path);
    // Sent without call(), which would add the key and so pass the guard.
    auto r = test::httpRequest("POST", panel->url(path), "{}");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"Geçersiz yetki token'ı (CSRF Koruması)\",\"ok\":false}\n");
  }
  // The guard refuses before any handler runs, so the server hears nothing, not even of the
  // logout.
  EXPECT_TRUE(standin().requests().empty());
}

TEST_F(SessionEndpoints, WindowHideAndLogoutAnswerAnyMethod) {
  for (const char* path : {"/api/window/hide", "/api/logout"}) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      // No session exists here, so a logout has nothing to end and still answers ok.
      auto r = call(method, path);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
      expectPanelJSON(r);
    }
  }
  // The hides reached the desktop; the logouts found no session to end.
  EXPECT_EQ(desktop->calls(), std::vector<std::string>(4, "hide"));
}

// Whatever shows the session besides the page hears of each login and
// logout that changed it, and of nothing else.
TEST_F(SessionEndpoints, LoginAndLogoutThatChangeTheSessionAreToldToTheDesktop) {
  const std::string good = R"({"username":"demo","password":"demo"})";
  const std::string bad = R"({"username":"demo","password":"yanlis"})";
  // The order matters, as each step starts from the session the last one left. The bad login in
  // third place comes while logged in and must leave that session alone, so the logout after it
  // still has one to end and is told; the second logout finds none.
  const struct {
    const char* path;
    std::string body;
    bool told;
  } steps[] = {
      {"/api/login", bad, false},  {"/api/login", good, true},  {"/api/login", bad, false},
      {"/api/logout", "", true},   {"/api/logout", "", false},  {"/api/login", good, true},
  };
  size_t told = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.path) + " " + step.body);
    // A refused login answers 200 as well; the refusal is in the body.
    EXPECT_EQ(call("POST", step.path, step.body).status, 200);
    // The flag adds 0 or 1, so the expected list grows to three entries over the six steps: after
    // the first good login, the first logout and the last login.
    told += step.told;
    EXPECT_EQ(desktop->calls(), std::vector<std::string>(told, "session"));
  }
}

// What the panel asks the desktop to open; the launcher's own refusals are
// the browser launcher's tests'.
TEST_F(SessionEndpoints, OpenExternalOpensOnlyWebAddresses) {
  const std::string server = client->ServerURL();
  const std::pair<const char*, std::string> cases[] = {
      {"", server},
      {"?url=", server},
      {"?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc", "https://example.com/a?b=c"},
      {"?url=http://intranet:8080/x", "http://intranet:8080/x"},
      {"?url=ftp://files.example", server},
      {"?url=HTTPS://EXAMPLE.COM", server},
      {"?url=javascript:alert(1)", server},
      {"?url=file:///etc/passwd", server},
      {"?url=%20https://blank.example", server},
      {"?url=https://first&url=https://second", "https://first"},
  };
  // Serves twice: its parity switches between GET and POST, and its value is the number of desktop
  // calls expected so far.
  size_t done = 0;
  for (const auto& [query, opened] : cases) {
    SCOPED_TRACE(query);
    auto r = call(done % 2 ? "POST" : "GET", std::string("/api/open-external") + query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    ++done;
    auto calls = desktop->calls();
    // Exactly one call per request, and a guard for back() below.
    ASSERT_EQ(calls.size(), done);
    EXPECT_EQ(calls.back(), "browser:" + opened);
  }
}

TEST_F(SessionEndpoints, LoginNeedsPost) {
  // Method names are case-sensitive, so "post" is refused like the others.
  for (const char* method : {"GET", "PUT", "DELETE", "post"}) {
    SCOPED_TRACE(method);
    std::string body = method == std::string("GET") ? "" : R"({"username":"demo","password":"demo"})";
    auto r = call(method, "/api/login", body);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "{\"error\":\"POST bekleniyor\",\"ok\":false}\n");
    expectPanelJSON(r);
  }
  // The method is checked before the login is tried: the bodies sent with PUT, DELETE and "post"
  // hold valid credentials, and none reached the server.
  EXPECT_TRUE(requestsTo("/api/login").empty());
}

TEST_F(SessionEndpoints, LoginBodiesThatAreRefused) {
  // 100,000 levels, enough to exhaust the stack of a parser or destructor that recurses once per
  // level.
  const std::string deepLogin = "{\"username\":\"demo\",\"password\":\"demo\",\"x\":" + brackets(100000) + "}";
  const std::string invalid = "{\"error\":\"Geçersiz istek gövdesi\",\"ok\":false}\n";
  const std::string required = "{\"error\":\"Kullanıcı adı ve şifre zorunludur\",\"ok\":false}\n";
  // Two refusals are told apart: a body that is no object or has a member of the wrong type is
  // invalid, while a readable one whose name or password is absent, null or empty gets the message
  // for required fields. The second half of each pair is a reference to one of the two strings
  // above.
  const std::pair<const char*, const std::string&> cases[] = {
      {"", invalid},
      {"   ", invalid},
      {"null", invalid},
      {"[]", invalid},
      {"\"demo\"", invalid},
      {"42", invalid},
      {"{", invalid},
      {"{\"username\":\"demo\",\"password\":\"demo\"", invalid},
      {"garbage {}", invalid},
      {"{\"username\":5,\"password\":\"demo\"}", invalid},
      {"{\"username\":\"demo\",\"password\":true}", invalid},
      {"{\"username\":\"demo\",\"password\":\"demo\",\"server\":[]}", invalid},
      {"{\"username\":\"demo\",\"password\":{\"a\":1}}", invalid},
      // The box's state is a yes or a no; "true" or 1 is some other caller's mistake.
      {"{\"username\":\"demo\",\"password\":\"demo\",\"remember\":\"true\"}", invalid},
      {"{\"username\":\"demo\",\"password\":\"demo\",\"remember\":1}", invalid},
      // A NUL would cut the address short where libcurl reads it, the name where the tray shows it.
      {"{\"username\":\"demo\",\"password\":\"demo\",\"server\":\"http://127.0.0.1:1\\u0000.elsewhere\"}", invalid},
      {"{\"username\":\"de\\u0000mo\",\"password\":\"demo\"}", invalid},
      {"{}", required},
      {"{\"username\":\"demo\"}", required},
      {"{\"password\":\"demo\"}", required},
      {"{\"username\":\"\",\"password\":\"demo\"}", required},
      {"{\"username\":null,\"password\":\"demo\"}", required},
      {"{\"username\":\"demo\",\"password\":\"\",\"server\":\"http://elsewhere\"}", required},
      // Nothing nested this deep is a login; it is refused before it is built.
      {deepLogin.c_str(), invalid},
  };
  // One row names another server along with an empty password. The refusal must come before the
  // client is moved, so the address is compared with this one at the end.
  std::string before = client->ServerURL();
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    auto r = call("POST", "/api/login", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, want);
    expectPanelJSON(r);
  }
  EXPECT_TRUE(requestsTo("/api/login").empty());
  EXPECT_EQ(client->ServerURL(), before);
  EXPECT_FALSE(client->HasToken());
}

// The text after the closing brace is ignored because reading stops at the end of the first value.
// That is why "garbage {}" is refused above: there the first value itself is broken.
TEST_F(SessionEndpoints, LoginReadsTheBodyLeniently) {
  // Unknown keys ignored, only the first JSON value read.
  auto r = call("POST", "/api/login", R"({"username":"demo","extra":[1,{"x":null}],"password":"demo"} trailing)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().value("ok", false), true) << r.body;
  EXPECT_TRUE(client->HasToken());
}

// Only an empty password is refused by the panel. A blank one is passed on untrimmed, and the
// server's refusal comes back as a 200 with ok false.
TEST_F(SessionEndpoints, LoginWithABlankPasswordIsAttempted) {
  auto r = call("POST", "/api/login", R"({"username":"demo","password":" "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"Geçersiz kullanıcı adı veya şifre\",\"ok\":false}\n");
  auto sent = requestsTo("/api/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"password":" ","username":"demo"})");
}

TEST_F(SessionEndpoints, RefusedLoginRestoresTheServer) {
  const std::string home = client->ServerURL();
  const std::string closed = closedServer();
  std::string noScheme = standin().baseURL().substr(std::string("http://").size());
  struct Case {
    const char* name;
    json body;
    std::string error;
  };
  // Each row fails at another stage: the server's answer, the connection, the handshake. All three
  // must end with the client on its first server and without a token.
  const Case cases[] = {
      {"wrong password, same server", {{"username", "demo"}, {"password", "yanlış"}},
       "Geçersiz kullanıcı adı veya şifre"},
      {"a server that is down", {{"username", "demo"}, {"password", "demo"}, {"server", closed}},
       refusedSentence(closed)},
      {"a server without scheme becomes https", {{"username", "demo"}, {"password", "demo"}, {"server", noScheme}},
       "https://" + noScheme +
           ": Sunucu HTTPS desteklemiyor veya TLS zaman aşımına uğradı. Lütfen adresi 'http://' olarak deneyin."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/login", c.body.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), json({{"ok", false}, {"error", c.error}})) << r.body;
    expectPanelJSON(r);
    EXPECT_EQ(client->ServerURL(), home);
    EXPECT_FALSE(client->HasToken());
  }
  // A refused login saves nothing.
  EXPECT_FALSE(std::filesystem::exists(configPath()));
}

TEST_F(SessionEndpoints, LoginSwitchesServerAndSavesIt) {
  // Starts the client on a dead address, so a login that succeeds proves that the server named in
  // the body was used.
  useServer(closedServer());
  const std::string base = standin().baseURL();
  json body{{"username", "demo"}, {"password", "demo"}, {"server", "  " + base + "//  "}};
  auto r = call("POST", "/api/login", body.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"role\":\"admin\",\"server\":\"" + base + "\",\"username\":\"demo\"}\n");
  expectPanelJSON(r);
  EXPECT_EQ(client->ServerURL(), base);
  UserInfo who = client->GetUserInfo();
  EXPECT_FALSE(who.token.empty());
  EXPECT_EQ(who.username, "demo");

  // Only the normalised address (and the listen address) reach the file.
  std::string saved = readFile(configPath());
  // Parsing with exceptions off gives a discarded value for broken text. It is not an object, so
  // the assertion fails and prints the file.
  json file = json::parse(saved, nullptr, false);
  ASSERT_TRUE(file.is_object()) << saved;
  // Compared as a whole, so a token, name or role written under any key would fail here.
  EXPECT_EQ(file, json({{"server_url", base}, {"listen_addr", "127.0.0.1:0"}})) << saved;
  // Searched in the raw text too, which does not depend on how the file is parsed.
  EXPECT_EQ(saved.find(who.token), std::string::npos);
  EXPECT_EQ(saved.find("demo"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  // Only the owner may read or write the settings.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Logged in to one server, a login naming another must not hand the first
// server's token to the second: not with the login request, and not with
// requests that other users of the client make while the login runs.
TEST_F(SessionEndpoints, LoginSucceedsWhenTheSettingsCannotBeSaved) {
  // The settings file is a link to a FIFO: the save is refused and says so
  // once in the log, the FIFO stays, and the login stands.
  const std::string fifo = configPath() + ".fifo";
  // The home folder starts empty, so the folder for the settings has to be made before the link
  // can be.
  std::filesystem::create_directories(std::filesystem::path(configPath()).parent_path());
  // Opening a FIFO for writing normally waits until someone reads it. Nobody does here, so a save
  // that simply opened the target would hold up the login.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, configPath());

  test::ScratchDir scratch;
  test::StderrCapture capture(scratch.path() / "stderr.log");
  auto r = call("POST", "/api/login", R"({"username":"demo","password":"demo"})");
  // Taken right after the call, before the checks, so the log holds what the login wrote and not
  // the output of a failed expectation.
  const std::string log = capture.text();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().value("ok", false), true) << r.body;
  EXPECT_TRUE(client->HasToken());
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  // The link must stay a link: a save that renames a new file over it would leave the FIFO alone
  // but replace the link.
  EXPECT_TRUE(std::filesystem::is_symlink(configPath()));
  const std::string line = "[HATA] ayar dosyası " + configPath() + " bir sembolik bağ; hedefi " + fifo +
                           " sıradan bir dosya değil, dosyaya dokunulmadı\n";
  size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  // Looks for the opening words of the message again, beginning after the end of the first one.
  EXPECT_EQ(log.find("ayar dosyası", at + line.size()), std::string::npos) << "logged once: " << log;
}

TEST_F(SessionEndpoints, SwitchingServerNeverSendsTheOldToken) {
  login();
  const std::string home = client->ServerURL();
  const std::string oldToken = client->GetUserInfo().token;
  test::StandIn other;
  ASSERT_TRUE(other.ok());
  // Searches the whole recorded request, so the token would be found in a header, the address or
  // the body alike.
  auto leaked = [&] {
    for (const auto& r : other.requests())
      if (r.dump().find(oldToken) != std::string::npos) return true;
    return false;
  };

  // Refused: the old server and its token come back.
  json body{{"username", "demo"}, {"password", "yanlış"}, {"server", other.baseURL()}};
  auto r = call("POST", "/api/login", body.dump());
  EXPECT_EQ(r.json().value("ok", true), false) << r.body;
  EXPECT_EQ(client->ServerURL(), home);
  EXPECT_EQ(client->GetUserInfo().token, oldToken);
  EXPECT_FALSE(leaked());

  // Slow but accepted, with a status request from elsewhere meanwhile. That
  // request sees the client whole: the old server with its own token, never
  // the new server without one.
  ASSERT_TRUE(other.override(Override{.method = "POST", .path = "/api/login", .delayMs = 400, .times = 1}));
  body["password"] = "demo";
  // Written by the thread below and read only after join(), so it needs no lock.
  SessionSnapshot seen;
  std::thread meanwhile([&] {
    // The reply to the login is held back for 400 ms; waiting 150 ms puts the snapshot and the
    // check in the middle of it.
    std::this_thread::sleep_for(150ms);
    seen = client->Snapshot();
    call("GET", "/api/check");
  });
  r = call("POST", "/api/login", body.dump());
  meanwhile.join();
  EXPECT_EQ(seen.baseURL, home);
  EXPECT_EQ(seen.token, oldToken);
  EXPECT_EQ(r.json().value("ok", false), true) << r.body;
  EXPECT_EQ(client->ServerURL(), other.baseURL());
  // The new server issued a token of its own; finding the old one here would mean that it had
  // moved along with the address.
  EXPECT_NE(client->GetUserInfo().token, oldToken);
  EXPECT_FALSE(leaked());
  const auto logins = other.requests();
  ASSERT_FALSE(logins.empty());
  // The first request recorded is the refused login, made while the client still held the old
  // session. It must carry no Authorization header.
  EXPECT_EQ(test::StandIn::headerOf(logins[0], "Authorization"), "");
}

TEST_F(SessionEndpoints, LogoutForgetsTheSessionAndKeepsTheServer) {
  login();
  // Read before the logout, as the client forgets the token then and the check of the recorded
  // request needs it.
  std::string token = client->GetUserInfo().token;
  std::filesystem::create_directories(std::filesystem::path(configPath()).parent_path());
  // A settings file that holds credentials and an address other than the client's, to show which
  // keys a logout touches.
  std::ofstream(configPath()) << R"({"server_url":"http://saved.example:9000","token":"eski","password":"gizli",
                                     "open_browser":true})";

  auto r = call("POST", "/api/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(client->HasToken());
  // The token goes but the name stays, and later status answers still give it.
  EXPECT_EQ(client->GetUserInfo().username, "demo");
  auto sent = requestsTo("/api/logout");
  ASSERT_EQ(sent.size(), 1u);
  // The logout reaches the server with the token it is to end, so the client must send it before
  // dropping it.
  EXPECT_EQ(test::StandIn::headerOf(sent[0], "Authorization"), "Bearer " + token);

  std::string saved = readFile(configPath());
  json file = json::parse(saved, nullptr, false);
  // The saved address is kept even though the client uses another one, and so is open_browser. The
  // token and the password are gone, and the listen address is added.
  EXPECT_EQ(file, json({{"server_url", "http://saved.example:9000"},
                        {"listen_addr", "127.0.0.1:0"},
                        {"open_browser", true}}))
      << saved;
  EXPECT_EQ(saved.find("gizli"), std::string::npos);

  // With the server gone, a logout still succeeds locally.
  login();
  // Moves the new session to an address that refuses connections, so the server cannot be told of
  // the logout.
  useServer(closedServer());
  r = call("GET", "/api/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(client->HasToken());
}

TEST(ClearSavedAuth, EmptiesOnlyTheCredentials) {
  // Filled by position, so the values must follow the order of the fields in Config. Both switches
  // are true because a reset to false would otherwise go unnoticed.
  Config cfg{"http://s", "tok", "ali", "gizli", "admin", "127.0.0.1:5", true, true};
  clearSavedAuth(cfg);
  EXPECT_EQ(cfg.ServerURL, "http://s");
  EXPECT_EQ(cfg.Token, "");
  EXPECT_EQ(cfg.Username, "");
  EXPECT_EQ(cfg.Password, "");
  EXPECT_EQ(cfg.Role, "");
  EXPECT_EQ(cfg.ListenAddr, "127.0.0.1:5");
  EXPECT_TRUE(cfg.OpenBrowser);
  EXPECT_TRUE(cfg.Headless);
}

TEST_F(SessionEndpoints, StatusWithoutSessionAsksNobody) {
  auto r = call("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  // A client that never logged in has no name or role, and the answer leaves the keys out instead
  // of sending them empty.
  EXPECT_EQ(r.body, "{\"authenticated\":false,\"server\":\"" + client->ServerURL() + "\"}\n");
  expectPanelJSON(r);

  // After a logout the name and role the client still holds fill the answer.
  login();
  ASSERT_EQ(call("POST", "/api/logout").status, 200);
  r = call("POST", "/api/status");
  EXPECT_EQ(r.json(), json({{"authenticated", false},
                            {"username", "demo"},
                            {"role", "admin"},
                            {"server", client->ServerURL()}}))
      << r.body;
  // Without a token the answer comes from the client alone, before the login as well as after the
  // logout.
  EXPECT_TRUE(requestsTo("/api/auth/status").empty());
}

TEST_F(SessionEndpoints, StatusCompletesTheServersAnswer) {
  login();
  const std::string server = client->ServerURL();
  struct Case {
    const char* name;
    int status;  // 0: the stand-in's own answer
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"the stand-in's own answer", 0, "",
       R"({"authenticated":true,"role":"admin","server":")" + server + R"(","username":"demo"})"},
      {"null and missing keys filled, server replaced, the rest kept", 200,
       R"({"authenticated":true,"username":null,"server":"http://evil","quota":{"used":[1,2]},"note":"<b>"})",
       R"({"authenticated":true,"note":"\u003cb\u003e","quota":{"used":[1,2]},"role":"admin","server":")" + server +
           R"(","username":"demo"})"},
      {"empty texts are kept", 200, R"({"authenticated":false,"username":"","role":""})",
       R"({"authenticated":false,"role":"","server":")" + server + R"(","username":""})"},
      {"a 401 answer is still an answer", 401, R"({"authenticated":false})",
       R"({"authenticated":false,"role":"admin","server":")" + server + R"(","username":"demo"})"},
      {"no body", 200, "", "null"},
      {"not JSON", 500, "<html>hata</html>", "null"},
      {"not an object", 200, "[1]", "null"},
      {"nested as deep as a reply may be", 200, R"({"authenticated":true,"x":)" + brackets(kMaxJsonDepth - 1) + "}",
       R"({"authenticated":true,"role":"admin","server":")" + server + R"(","username":"demo","x":)" +
           brackets(kMaxJsonDepth - 1) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      ASSERT_TRUE(standin().override(
          Override{.method = "GET", .path = "/api/auth/status", .status = c.status, .body = c.body, .times = 1}));
    }
    auto r = call("GET", "/api/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer + "\n");
    expectPanelJSON(r);
  }
}

TEST_F(SessionEndpoints, StatusNestedTooDeepIsABadReply) {
  // Writing the answer recursed once per level: 50,000 levels ended the
  // process. Deeper than the bound, the reply is refused and said so.
  login();
  // The first depth is one past the limit and shows where it lies; the second is deep enough to
  // end a process that recursed over it. The object around the brackets counts as a level, hence
  // depth - 1 below.
  for (size_t depth : {kMaxJsonDepth + 1, size_t{200000}}) {
    SCOPED_TRACE(depth);
    ASSERT_TRUE(standin().override(Override{.method = "GET",
                                            .path = "/api/auth/status",
                                            .status = 200,
                                            .body = R"({"authenticated":true,"x":)" + brackets(depth - 1) + "}",
                                            .times = 1}));
    auto r = call("GET", "/api/status");
    EXPECT_EQ(r.status, 200);
    expectPanelJSON(r);
    json answer = r.json();
    // Only the start of the body is printed on a failure, as an answer that passed the nesting
    // through would be hundreds of thousands of characters long.
    EXPECT_EQ(answer.value("error", ""), "yanıt ayrıştırılamadı: " + tooDeepText()) << r.body.substr(0, 200);
    // An unreadable reply is not a logout: the client still holds its session, and the answer says
    // so beside the error.
    EXPECT_EQ(answer.value("authenticated", false), true);
  }
  // The overrides are used up, so this one gets an ordinary reply, which also shows that the panel
  // outlived the deep ones.
  EXPECT_EQ(call("GET", "/api/status").json().value("authenticated", false), true);
}

TEST_F(SessionEndpoints, StatusWithTheServerUnreachable) {
  login();
  const std::string closed = closedServer();
  useServer(closed);
  auto r = call("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  // With no reply to complete, the answer is made of what the client holds, and the session still
  // counts as authenticated.
  EXPECT_EQ(r.json(), json({{"authenticated", true},
                            {"username", "demo"},
                            {"role", "admin"},
                            {"server", closed},
                            {"error", refusedSentence(closed)}}))
      << r.body;

  // Without a user name the client does not claim a session.
  client = std::make_shared<Client>(closed, "", "");
  // A token with an empty name and role, a state that login() does not produce.
  client->SetToken("t", "", "");
  // The running panel keeps the client it was made with, so putting a new one in the fixture has
  // no effect until a panel is built around it. This one is given no desktop.
  panel = std::make_unique<test::PanelServer>(newLocalHandler({client, kKey, ""}));
  r = call("GET", "/api/status");
  EXPECT_EQ(r.json().value("authenticated", true), false) << r.body;
  EXPECT_EQ(r.json().value("error", ""), refusedSentence(closed)) << r.body;
}

TEST_F(SessionEndpoints, CheckAnswers) {
  const std::string server = client->ServerURL();
  auto r = call("GET", "/api/check");
  EXPECT_EQ(r.status, 200);
  // Without a keyring the login form is told why it cannot remember.
  const std::string noKeyring = R"("keyring":{"reason":"Anahtarlık hizmeti bulunamadı","usable":false})";
  // The server counts as connected although there is no session. Name and role are empty texts
  // here, where /api/status leaves them out.
  EXPECT_EQ(r.body, R"({"authenticated":false,"connected":true,)" + noKeyring + R"(,"role":"","server":")" + server +
                        R"(","username":""})"
                        "\n");
  EXPECT_TRUE(requestsTo("/api/auth/status").empty());

  login();
  r = call("POST", "/api/check");
  EXPECT_EQ(r.body, R"({"authenticated":true,"connected":true,)" + noKeyring + R"(,"role":"admin","server":")" + server +
                        R"(","username":"demo"})"
                        "\n");

  // A 401 proves that the server is there, so it clears authenticated but not connected.
  ASSERT_TRUE(standin().override(Override{.path = "/api/auth/status", .status = 401, .body = "{}", .times = 1}));
  r = call("GET", "/api/check");
  EXPECT_EQ(r.json().value("connected", false), true) << r.body;
  EXPECT_EQ(r.json().value("authenticated", true), false) << r.body;

  const std::string closed = closedServer();
  useServer(closed);
  r = call("GET", "/api/check");
  EXPECT_EQ(r.status, 200);
  // Unlike /api/status, which answers authenticated true in the same situation, the check reports
  // false when it cannot reach the server, though name and role are still given.
  EXPECT_EQ(r.json(), json({{"connected", false},
                            {"authenticated", false},
                            {"username", "demo"},
                            {"role", "admin"},
                            {"server", closed},
                            {"keyring", {{"usable", false}, {"reason", "Anahtarlık hizmeti bulunamadı"}}},
                            {"error", refusedSentence(closed)}}))
      << r.body;
}

// An escape of a lone UTF-16 surrogate, which servers written in JavaScript
// send and browsers read as U+FFFD, reads as U+FFFD wherever JSON comes in:
// the server's status and login replies, the page's login and upload
// bodies. A status reply holding one once read as no reply at all, and the
// page's re-check then logged the user out.
TEST_F(SessionEndpoints, LoneSurrogateEscapesReadAsReplacementCharacters) {
  login();
  const std::string server = client->ServerURL();
  // U+FFFD in UTF-8, three bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  test::ScratchDir local;
  const std::string named = (local.path() / ("a" + fffd + ".txt")).string();
  std::ofstream(named) << "icerik";
  const std::string token = standin().login();  // a session the stand-in knows, for the login reply
  struct Case {
    const char* name;
    std::optional<Override> reply;  // the server's answer, else the stand-in's own
    const char* method;
    const char* route;
    std::string body;
    json answer;
  };
  // The rows share one client, so their order counts: the login reply gives the session a new name
  // and token, and the refused login in the last row must leave both in place. Size 6 in the
  // upload row is the length of "icerik".
  const Case cases[] = {
      {"a status reply", Override{.method = "GET", .path = "/api/auth/status", .status = 200,
                                  .body = R"({"authenticated":true,"username":"demo","role":"admin","note":"\udc00"})",
                                  .times = 1},
       "GET", "/api/status", "",
       json{{"authenticated", true}, {"username", "demo"}, {"role", "admin"}, {"note", fffd}, {"server", server}}},
      {"the check of a status reply", Override{.method = "GET", .path = "/api/auth/status", .status = 200,
                                               .body = R"({"authenticated":true,"note":"x\ud800y","z":"\udfff"})",
                                               .times = 1},
       "GET", "/api/check", "",
       json{{"connected", true}, {"authenticated", true}, {"username", "demo"}, {"role", "admin"}, {"server", server}}},
      {"the page's upload body", std::nullopt, "POST", "/api/upload-local",
       R"({"paths":[")" + local.path().string() + R"(/a\udc00.txt"],"targetPath":"hedef\ud83d"})",
       json{{"count", 1}, {"ok", true}, {"partial", false},
            {"results", {{{"name", "a" + fffd + ".txt"}, {"path", "hedef" + fffd + "/a" + fffd + ".txt"},
                          {"size", 6}, {"ok", true}}}}}},
      {"a login reply", Override{.method = "POST", .path = "/api/login", .status = 200,
                                 .body = R"({"status":"ok","token":")" + token +
                                         R"(","username":"ali\ud83d","role":"\udc00user"})",
                                 .times = 1},
       "POST", "/api/login", R"({"username":"ali","password":"demo"})",
       json{{"ok", true}, {"username", "ali" + fffd}, {"role", fffd + "user"}, {"server", server}}},
      {"the page's login body, a pair beside a lone one", std::nullopt, "POST", "/api/login",
       R"({"username":"demo\ud83d\ude00\ud83d","password":"demo"})",
       json{{"ok", false}, {"error", "Geçersiz kullanıcı adı veya şifre"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      ASSERT_TRUE(standin().override(*c.reply));
    }
    auto r = call(c.method, c.route, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    expectPanelJSON(r);
    // The check also tells the keyring's state, which is not what this table is about.
    auto answer = r.json();
    // The erase applies to objects only; on another type the library throws, and the comparison
    // below could not show the body.
    if (answer.is_object()) answer.erase("keyring");
    EXPECT_EQ(answer, c.answer) << r.body;
  }
  // The lone escapes became the name and the folder the file landed under,
  // and the name the server was asked to log in with.
  EXPECT_EQ(readFile(std::filesystem::path(standin().dataDir()) / ("hedef" + fffd) / ("a" + fffd + ".txt")), "icerik");
  auto logins = requestsTo("/api/login");
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(json::parse(logins.back().value("body", ""), nullptr, false).value("username", ""),
            "demo\xF0\x9F\x98\x80" + fffd);
  // The session the status replies kept is the one the login reply gave.
  EXPECT_EQ(client->GetUserInfo().username, "ali" + fffd);
  EXPECT_EQ(call("GET", "/api/check").json().value("authenticated", false), true);
}

TEST_F(SessionEndpoints, LogsWithoutSession) {
  auto r = call("GET", "/api/logs");
  // Refused before the server is asked. The body has only the error, without the ok key that other
  // refusals carry.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"oturum açılmadı\"}\n");
  expectPanelJSON(r);
  EXPECT_TRUE(requestsUnder("/api/audit/logs").empty());
}

TEST_F(SessionEndpoints, LogsLimitParsing) {
  login();
  // The value is decoded before it is read: %2B7 becomes "+7" and gives 7, while a bare + becomes
  // a blank, so "+7" reads as " 7" and falls back to 50. Of two limits the first counts.
  const std::pair<const char*, int> cases[] = {
      {"?limit=25", 25},   {"", 50},         {"?limit=", 50},     {"?limit=0", 50},
      {"?limit=-5", 50},   {"?limit=abc", 50}, {"?limit=5000", 1000}, {"?limit=1000", 1000},
      {"?limit=1", 1},     {"?limit=%2B7", 7}, {"?limit=1e3", 50},  {"?limit=99999999999999999999", 50},
      {"?limit=+7", 50},   // "+" in a query is a blank
      {"?limit=12&limit=3", 12}, {"?limit=%207", 50},
  };
  for (const auto& [query, limit] : cases) {
    SCOPED_TRACE(query);
    const std::string path = "/api/audit/logs?limit=" + std::to_string(limit);
    // Many rows end at the same address, the one with limit 50, so the count is taken before each
    // request and must grow by one.
    size_t before = requestsTo(path).size();
    auto r = call("GET", std::string("/api/logs") + query);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(requestsTo(path).size(), before + 1);
  }
}

// Text that is no whole decimal number gives the default of 50, and so do zero and negative
// numbers; larger ones are cut to 1000. 9223372036854775807 is the largest signed 64-bit value and
// is cut like any other, while one more overflows and counts as unreadable.
TEST(AuditLimit, ParsesLikeADecimalInteger) {
  const std::pair<const char*, int> cases[] = {
      {"", 50},   {"25", 25},    {"+25", 25},   {"-1", 50},    {"0", 50},  {"1001", 1000},
      {"x", 50},  {"2.5", 50},   {"+", 50},     {"--3", 50},   {"+-3", 50}, {"0007", 7},
      {" 7", 50}, {"7 ", 50},    {"9223372036854775807", 1000}, {"9223372036854775808", 50},
  };
  for (const auto& [value, limit] : cases) EXPECT_EQ(auditLimitOf(value), limit) << "'" << value << "'";
}

TEST_F(SessionEndpoints, LogsAnswers) {
  login();
  struct Case {
    const char* name;
    int status;
    std::string body;
    int wantStatus;
    std::string answer;  // exact; empty: see errorPrefix
    std::string errorPrefix;
  };
  // Any status but 200 is answered with 401 and names the server's own status in the text, even
  // 201 or 500. With 200 the body decides: an empty one becomes null, a list passes, and anything
  // else is a 502. No object encloses the brackets here, so kMaxJsonDepth of them is the deepest
  // list allowed and one more is refused.
  const Case cases[] = {
      {"403 becomes 401", 403, "{}", 401, "{\"error\":\"Kimlik doğrulama başarısız (HTTP 403)\"}", ""},
      {"401 stays 401", 401, "{\"error\":\"Oturum gerekli\"}", 401,
       "{\"error\":\"Kimlik doğrulama başarısız (HTTP 401)\"}", ""},
      {"500 with HTML", 500, "<html></html>", 401, "{\"error\":\"Kimlik doğrulama başarısız (HTTP 500)\"}", ""},
      {"201 is not 200", 201, "[]", 401, "{\"error\":\"Kimlik doğrulama başarısız (HTTP 201)\"}", ""},
      {"empty body", 200, "", 200, "null", ""},
      {"empty list", 200, "[ ]", 200, "[]", ""},
      {"not a list", 200, "{\"a\":1}", 502, "", "log ayrıştırılamadı: "},
      {"garbage", 200, "]]]", 502, "", "log ayrıştırılamadı: "},
      // Lone surrogates are JSON and every browser reads them; the entry
      // passes as written and the others with it.
      {"lone surrogates", 200, R"([{"m":"a\ud800b"},"\udc00","\ud83d\ude00",{"\udbff":1}])", 200,
       R"([{"m":"a\ud800b"},"\udc00","\ud83d\ude00",{"\udbff":1}])", ""},
      {"a lone surrogate beside a broken escape", 200, R"(["\ud800", "\x"])", 502, "", "log ayrıştırılamadı: "},
      {"nested as deep as a reply may be", 200, brackets(kMaxJsonDepth), 200, brackets(kMaxJsonDepth), ""},
      {"nested too deep", 200, brackets(kMaxJsonDepth + 1), 502,
       "{\"error\":\"log ayrıştırılamadı: " + tooDeepText() + "\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(standin().override(
        Override{.method = "GET", .path = "/api/audit/logs", .status = c.status, .body = c.body, .times = 1}));
    auto r = call("GET", "/api/logs");
    EXPECT_EQ(r.status, c.wantStatus);
    expectPanelJSON(r);
    // Parse errors end in detail from the parser, so those rows check only how the message begins;
    // rfind with position 0 matches at the very start or not at all.
    if (c.errorPrefix.empty())
      EXPECT_EQ(r.body, c.answer + "\n");
    else
      EXPECT_EQ(r.json().value("error", "").rfind(c.errorPrefix, 0), 0u) << r.body;
    // The JSON library's internal tags mean nothing to a user.
    EXPECT_EQ(r.body.find("json.exception"), std::string::npos) << r.body;
  }

  const std::string closed = closedServer();
  useServer(closed);
  auto r = call("GET", "/api/logs");
  EXPECT_EQ(r.status, 502);
  // An unreachable server is a 502 here, while the status and check endpoints answer 200 with the
  // error in the body.
  EXPECT_EQ(r.json(), json({{"error", refusedSentence(closed)}})) << r.body;
}

TEST_F(SessionEndpoints, LogsPassEntriesThroughByteForByte) {
  login();
  // As the server wrote them, white space and all.
  const std::string raw =
      "[\n  {\"timestampEpoch\": 1700000000000, \"amount\": 1.50, \"big\": 123456789012345678901234567890,\n"
      "   \"sci\": 2.0e3, \"neg\": -0.0, \"esc\": \"\\u00e7\\/\\\"q\\\" \\\\ \\n\",\n"
      "   \"markup\": \"<script>&amp;</script>\", \"seps\": \"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\",\n"
      "   \"nested\": [ 1 , { \"k\" : [ ] } ], \"t\": true, \"n\": null },\n"
      "  \"bare text\" , 12345678901234567890.000\n]\n";
  // Only insignificant white space goes; digits and escapes stay; markup
  // characters and the two separators get the writer's escapes.
  const std::string want =
      "[{\"timestampEpoch\":1700000000000,\"amount\":1.50,\"big\":123456789012345678901234567890,"
      "\"sci\":2.0e3,\"neg\":-0.0,\"esc\":\"\\u00e7\\/\\\"q\\\" \\\\ \\n\","
      "\"markup\":\"\\u003cscript\\u003e\\u0026amp;\\u003c/script\\u003e\",\"seps\":\"a\\u2028b\\u2029c\","
      "\"nested\":[1,{\"k\":[]}],\"t\":true,\"n\":null},"
      "\"bare text\",12345678901234567890.000]\n";
  ASSERT_TRUE(standin().setAuditRaw(raw));
  auto r = call("GET", "/api/logs?limit=10");
  EXPECT_EQ(r.status, 200);
  expectPanelJSON(r);
  // The whole body is compared, so a reordered key, a rounded number or white space left between
  // tokens would fail.
  EXPECT_EQ(r.body, want);
}

}  // namespace
}  // namespace qf
