// The panel's real route table served by the real HTTP server on loopback.
#include "panel/local_handler.h"

#include <gtest/gtest.h>

#include <optional>

#include "http/raw_client.h"
#include "panel/page_routes.h"
#include "panel/panel_server.h"
#include "support/blackhole.h"
#include "support/http_client.h"
#include "webui/embedded.h"

namespace qf {
namespace {

using test::Headers;
using test::HttpResponse;

const std::string kKey = "0123456789abcdef0123456789abcdef";
// The same key with its hex letters in upper case: the comparison must tell the two apart.
const std::string kUpperKey = "0123456789ABCDEF0123456789ABCDEF";
// Bodies are compared byte for byte, so the order of the fields and the closing newline count.
const std::string kForbidden = "{\"error\":\"Geçersiz yetki token'ı (CSRF Koruması)\",\"ok\":false}\n";
const std::string kNotFound = "404 page not found\n";
const char* kPlain = "text/plain; charset=utf-8";
const char* kJson = "application/json; charset=utf-8";

// Kept by hand: a guarded route added to the panel is covered by the refusal test only once its
// path stands here too.
const char* const kGuardedPaths[] = {
    "/api/window/hide", "/api/open-external", "/api/login",        "/api/logout",
    "/api/status",      "/api/check",         "/api/logs",         "/api/sse",
    "/api/native-drop", "/api/upload-local",  "/api/upload",       "/api/upload-progress",
};

// The name must be that of an embedded file, since the lookup's result is dereferenced directly.
std::string embedded(const char* name) { return std::string(*embeddedFile(name)); }

class LocalHandlerTest : public testing::Test {
 protected:
  // The endpoints that talk to the server get a client whose server is not there.
  std::shared_ptr<Client> client_ =
      std::make_shared<Client>("http://127.0.0.1:" + std::to_string(test::closedPort()), "", "");
  // Declared after client_ because members are built in that order: the handler takes the client
  // when it is made. The empty last field means no host name is configured.
  test::PanelServer panel_{newLocalHandler({client_, kKey, ""})};

  // Sends an empty body whatever the method. A Host entry in the headers stands in for the panel's
  // own address.
  HttpResponse call(const std::string& method, const std::string& target, const Headers& headers = {}) {
    return test::httpRequest(method, panel_.url(target), "", headers);
  }
};

// What an answer must be; unset fields are not looked at.
struct Want {
  long status;
  // Empty means unset here, as this field is not an optional.
  std::string contentType;
  std::optional<std::string> body;
  std::optional<std::string> location;
  // False leaves the two headers unchecked; it does not demand that they are absent.
  bool guardHeaders;  // "X-Frame-Options" "DENY" and "X-Content-Type-Options" "nosniff"
};

// One request of a table and the answer it must get.
struct RequestCase {
  const char* method;
  std::string target;
  Headers headers;
  Want want;
};

Want answer(long status, const std::string& contentType, const std::string& body) {
  return {status, contentType, body, std::nullopt, false};
}
// What a guarded route answers to a refused request: 403 as JSON, with the guard's headers on it.
Want guarded(const std::string& body) { return {403, kJson, body, std::nullopt, true}; }
// Without a body the redirect's text is not looked at; an empty string instead demands an empty
// body, as for a redirected POST.
Want moved(const std::string& location, std::optional<std::string> body = std::nullopt) {
  return {301, "", body, location, false};
}

// The ASSERT leaves only this function, so after a failed request the calling table still goes on
// to its next case.
void expectAnswer(const HttpResponse& r, const Want& want, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.status, want.status);
  if (!want.contentType.empty()) {
    EXPECT_EQ(r.header("Content-Type"), want.contentType);
  }
  if (want.body) {
    EXPECT_EQ(r.body, *want.body);
  }
  if (want.location) {
    EXPECT_EQ(r.header("Location"), *want.location);
  }
  if (want.guardHeaders) {
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // This compares text, not pointers. Plain-text answers must carry nosniff even where no guard
  // has run.
  if (want.contentType == kPlain) {
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // Whatever the answer: a page, an asset, a refusal, a redirect.
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  for (const auto& [name, value] : r.headers) {
    // With start position 0, rfind can match only at the front of the name, so 0 means the prefix
    // is there.
    EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << "CORS header " << name;
  }
}

TEST_F(LocalHandlerTest, RouteTable) {
  // Made by the panel's own renderer, so this table proves the routing; where the key lands in the
  // page is checked in a separate test.
  const std::string page = renderIndexPage(embedded("webui/index.html"), kKey);
  // The page answers to each method tried, but only at its exact paths. An unknown path under
  // /api/ is a 404 with or without the key, as the guard sits on registered routes alone. Paths
  // are tidied by a redirect before the guard looks at the key, and the query goes along
  // unchanged: "a%2Fb&x" keeps its escape. A token with "%20" behind it decodes to the key plus a
  // space and is refused.
  const RequestCase cases[] = {
      {"GET", "/", {}, answer(200, "text/html; charset=utf-8", page)},
      {"GET", "/index.html", {}, answer(200, "text/html; charset=utf-8", page)},
      {"POST", "/", {}, answer(200, "text/html; charset=utf-8", page)},
      {"DELETE", "/index.html", {}, answer(200, "text/html; charset=utf-8", page)},
      {"GET", "/app.js", {}, answer(200, "application/javascript; charset=utf-8", embedded("webui/app.js"))},
      {"GET", "/style.css", {}, answer(200, "text/css; charset=utf-8", embedded("webui/style.css"))},
      {"GET", "/logo.png", {}, answer(200, "image/png", embedded("webui/logo.png"))},
      {"GET", "/favicon.ico", {}, answer(404, kPlain, kNotFound)},
      {"GET", "/index.htm", {}, answer(404, kPlain, kNotFound)},
      {"GET", "/app.js/", {}, answer(404, kPlain, kNotFound)},
      {"GET", "/api/", {}, answer(404, kPlain, kNotFound)},
      {"GET", "/api/unknown", {}, answer(404, kPlain, kNotFound)},
      {"POST", "/api/unknown", {{"X-Tray-Api-Key", kKey}}, answer(404, kPlain, kNotFound)},
      {"GET", "/api/login/", {}, answer(404, kPlain, kNotFound)},
      {"GET", "/api/login/", {{"X-Tray-Api-Key", kKey}}, answer(404, kPlain, kNotFound)},
      {"GET", "/api", {}, moved("/api/", "<a href=\"/api/\">Moved Permanently</a>.\n\n")},
      {"POST", "/api?token=a%2Fb&x", {}, moved("/api/?token=a%2Fb&x", "")},
      {"GET", "//index.html", {}, moved("/index.html")},
      {"GET", "/api/../app.js", {}, moved("/app.js")},
      {"GET", "/api/./status?token=" + kKey, {}, moved("/api/status?token=" + kKey)},
      {"GET", "/api/status", {}, guarded(kForbidden)},
      {"GET", "/api/status", {{"X-Tray-Api-Key", kUpperKey}}, guarded(kForbidden)},
      {"GET", "/api/status?token=" + kUpperKey, {}, guarded(kForbidden)},
      {"GET", "/api/status?token=" + kKey + "%20", {}, guarded(kForbidden)},
      {"GET", "/api/status?token=" + kKey.substr(1), {}, guarded(kForbidden)},
      {"GET", "/api/native-drop", {}, guarded(kForbidden)},
  };
  for (const auto& c : cases) {
    HttpResponse r = call(c.method, c.target, c.headers);
    expectAnswer(r, c.want, std::string(c.method) + " " + c.target);
  }
}

// Requests that the server's own head checks refuse before the router sees
// them get the same plain-text form, never stored either.
TEST_F(LocalHandlerTest, RefusalsBeforeTheRouterArePlainTextAndNotStored) {
  // A valid Host in the requests that carry one, so that the refusal comes from the fault named in
  // the case.
  const std::string host = "Host: " + panel_.addr() + "\r\n";
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n" + host + "\r\n", 505},
      {"broken escape", "GET /api/st%zzatus HTTP/1.1\r\n" + host + "\r\n", 400},
      {"control byte in a value", "GET / HTTP/1.1\r\n" + host + "X-A: a\x01b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent as raw bytes, so the malformed parts reach the server just as written.
    auto r = http::test::roundTrip(std::stoi(panel_.port()), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Type"), kPlain);
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    // The text must open with the status number and a space, such as "505 "; the wording after it
    // is left free.
    EXPECT_EQ(r->body.substr(0, 4), std::to_string(c.status) + " ");
  }
}

// Pages and assets go without even nosniff, unlike the plain-text 404. An empty value here stands
// for an absent header.
TEST_F(LocalHandlerTest, PageAndAssetsCarryNoGuardHeaders) {
  for (const char* target : {"/", "/app.js", "/style.css", "/logo.png"}) {
    HttpResponse r = call("GET", target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("X-Frame-Options"), "") << target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "") << target;
  }
}

TEST_F(LocalHandlerTest, PageCarriesTheKeyAfterTheFirstHead) {
  HttpResponse r = call("GET", "/");
  ASSERT_EQ(r.status, 200);
  const std::string script = "<head>\n  <script>window.TRAY_API_KEY = '";
  // Pins the 40 that the lengths below are built from.
  ASSERT_EQ(script.size(), 40u);
  size_t at = r.body.find("<head>");
  ASSERT_NE(at, std::string::npos);
  // 40 for the head and script opening, 32 for the key and 11 for the closing "';</script>": 83
  // bytes in one piece, with nothing between them.
  EXPECT_EQ(r.body.substr(at, 40 + 32 + 11), script + kKey + "';</script>");
  EXPECT_NE(r.body.find("v6-gtk"), std::string::npos);
  // The page reached the client whole: what follows the script is the page's own text after "<head>".
  std::string original = embedded("webui/index.html");
  // "<head>" is already in the original and makes up 6 of the 40, so the page grows by 34 + 32 +
  // 11 = 77 bytes.
  EXPECT_EQ(r.body.size(), original.size() + 34 + 32 + 11);
}

// GET, POST and PUT on each path must give the same 403, never a 405: the key is checked before
// the endpoint looks at the method.
TEST_F(LocalHandlerTest, EveryGuardedRouteRefusesWithoutTheKeyWhateverTheMethod) {
  for (const char* path : kGuardedPaths) {
    for (const char* method : {"GET", "POST", "PUT"}) {
      expectAnswer(call(method, path), guarded(kForbidden),
                   std::string(method) + " " + path);
    }
  }
}

TEST_F(LocalHandlerTest, ForeignHostIsRefusedBeforeAnythingElse) {
  const std::string plainRefusal = "Geçersiz Host başlığı\n";
  const std::string jsonRefusal = "{\"error\":\"Geçersiz Host başlığı\",\"ok\":false}\n";
  // Carries the panel's real port, so it is the name alone that gets refused.
  Headers evil = {{"Host", "evil.example:" + panel_.port()}};
  // Even the right key does not make up for a foreign host.
  Headers evilWithKey = {{"Host", "evil.example"}, {"X-Tray-Api-Key", kKey}};
  // The host check comes before the 404, the redirect and the key check. The form of the refusal
  // follows the path: JSON for /api and what lies under it, known route or not, plain text
  // elsewhere. "//api//login" counts as an API path although its slashes are doubled.
  const RequestCase cases[] = {
      {"GET", "/", evil, answer(403, kPlain, plainRefusal)},
      {"POST", "/index.html", evil, answer(403, kPlain, plainRefusal)},
      {"GET", "/app.js", evil, answer(403, kPlain, plainRefusal)},
      {"GET", "/favicon.ico", evil, answer(403, kPlain, plainRefusal)},
      {"GET", "//index.html", evil, answer(403, kPlain, plainRefusal)},
      {"GET", "/api/status", evilWithKey, guarded(jsonRefusal)},
      {"GET", "/api/status?token=" + kKey, evil, guarded(jsonRefusal)},
      {"GET", "/api/unknown", evil, guarded(jsonRefusal)},
      {"GET", "/api", evil, guarded(jsonRefusal)},
      {"GET", "//api//login", evil, guarded(jsonRefusal)},
      {"GET", "/", {{"Host", "localhost.evil.example"}}, answer(403, kPlain, plainRefusal)},
  };
  for (const auto& c : cases) {
    // The label reads the first header, so Host must come first in each case.
    expectAnswer(call(c.method, c.target, c.headers), c.want, c.target + " Host " + c.headers[0].second);
  }

  // The bare literals are wrapped because a braced list in a range-for needs a single element
  // type.
  for (const std::string& host : {"localhost:" + panel_.port(), std::string("LOCALHOST"), std::string("127.0.0.2"),
                                 "[::1]:" + panel_.port(), panel_.addr()}) {
    EXPECT_EQ(call("GET", "/", {{"Host", host}}).status, 200) << host;
    // This 403 is for the missing key: an accepted host opens the page but not the guarded routes.
    EXPECT_EQ(call("GET", "/api/status", {{"Host", host}}).status, 403) << host;
  }
}

TEST(LocalHandlerListenHost, ConfiguredHostNameIsAccepted) {
  // No client is needed, as only the page is requested here.
  test::PanelServer panel(newLocalHandler({nullptr, kKey, "panel.box.lan"}));
  EXPECT_EQ(test::httpGet(panel.url("/"), {{"Host", "panel.box.lan:" + panel.port()}}).status, 200);
  // A sibling in the same domain is refused: the whole name has to match, not its ending.
  EXPECT_EQ(test::httpGet(panel.url("/"), {{"Host", "other.box.lan"}}).status, 403);
}

}  // namespace
}  // namespace qf
