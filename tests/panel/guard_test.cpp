// The key guard and the frame's concurrency, through the same router builder
// as the panel's table, with endpoints of the test's own.
#include "panel/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "panel/json_writer.h"
#include "panel/page_routes.h"
#include "panel/panel_server.h"
#include "panel/router.h"
#include "support/http_client.h"
#include "support/http_stream.h"

namespace qf {
namespace {

using test::Headers;

const std::string kKey = "fedcba9876543210fedcba9876543210";
const std::string kForbidden = "{\"error\":\"Geçersiz yetki token'ı (CSRF Koruması)\",\"ok\":false}\n";

// An endpoint like the panel's POST-only ones: its own 405 after the guard.
void postOnly(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    writeJSON(w, 405, nlohmann::json{{"ok", false}, {"error", "POST bekleniyor"}});
    return;
  }
  writeJSON(w, 200, nlohmann::json{{"ok", true}});
}

TEST(KeyMatches, ExactBytesOnly) {
  EXPECT_TRUE(keyMatches(kKey, kKey));
  const std::string refused[] = {"", "fedcba9876543210fedcba987654321", kKey + "0", " " + kKey.substr(1),
                                 "FEDCBA9876543210FEDCBA9876543210", "fedcba9876543210fedcba9876543211"};
  for (const auto& k : refused) EXPECT_FALSE(keyMatches(k, kKey)) << k;
  EXPECT_FALSE(keyMatches("", ""));
}

class GuardTest : public testing::Test {
 protected:
  test::PanelServer panel_{newPanelRouter({{"/api/echo", Match::exact, Guard::key, postOnly}}, kKey, "")};
};

TEST_F(GuardTest, KeyFromHeaderOrElseToken) {
  struct Case {
    const char* method;
    std::string target;
    Headers headers;
    long status;
  };
  const Case cases[] = {
      {"POST", "/api/echo", {}, 403},
      {"GET", "/api/echo", {}, 403},  // the guard answers before the endpoint's method check
      {"GET", "/api/echo", {{"X-Tray-Api-Key", kKey}}, 405},
      {"POST", "/api/echo", {{"X-Tray-Api-Key", kKey}}, 200},
      {"POST", "/api/echo", {{"x-tray-api-key", kKey}}, 200},
      {"POST", "/api/echo?token=" + kKey, {}, 200},
      {"POST", "/api/echo?token=" + kKey, {{"X-Tray-Api-Key", "wrong"}}, 200},
      {"POST", "/api/echo?token=wrong", {{"X-Tray-Api-Key", kKey}}, 200},
      {"POST", "/api/echo?token=%66%65dcba9876543210fedcba9876543210", {}, 200},
      {"POST", "/api/echo?x=1&token=" + kKey + "&token=wrong", {}, 200},
      {"POST", "/api/echo?token=wrong&token=" + kKey, {}, 403},
      {"POST", "/api/echo?Token=" + kKey, {}, 403},
      {"POST", "/api/echo", {{"X-Tray-Api-Key", "FEDCBA9876543210FEDCBA9876543210"}}, 403},
      {"POST", "/api/echo", {{"X-Tray-Api-Key", kKey + "0"}}, 403},
      {"POST", "/api/echo", {{"X-Tray-Api-Key", kKey.substr(0, 31)}}, 403},
      {"POST", "/api/echo", {{"X-Api-Key", kKey}}, 403},
  };
  for (const auto& c : cases) {
    auto r = test::httpRequest(c.method, panel_.url(c.target), "", c.headers);
    std::string what = std::string(c.method) + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what;
    // The guard's headers stay on whatever answer follows.
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
    if (c.status == 403) {
      EXPECT_EQ(r.body, kForbidden) << what;
    }
  }
}

TEST(Guard, EmptyKeyOpensNothing) {
  test::PanelServer panel(newPanelRouter({{"/api/echo", Match::exact, Guard::key, postOnly}}, "", ""));
  EXPECT_EQ(test::httpPost(panel.url("/api/echo"), "").status, 403);
  EXPECT_EQ(test::httpPost(panel.url("/api/echo?token="), "", {{"X-Tray-Api-Key", ""}}).status, 403);
}

// Endless event streams must not starve the panel: 60 guarded requests that
// stay open, and the page and a guarded route still answer.
TEST(PanelConcurrency, ServesWhileManyStreamsStayOpen) {
  std::atomic<int> holding{0};
  auto hold = [&holding](http::Request& req, http::ResponseWriter& w) {
    ++holding;  // before the client can see the answer open
    w.setHeader("Content-Type", "text/event-stream; charset=utf-8");
    w.writeHeader(200);
    w.flush();
    req.ctx.waitFor(std::chrono::seconds(30));  // until the client hangs up
    --holding;
  };
  test::PanelServer panel(newPanelRouter({{"/", Match::prefix, Guard::none, indexPage(kKey)},
                                          {"/api/hold", Match::exact, Guard::key, hold},
                                          {"/api/echo", Match::exact, Guard::key, postOnly}},
                                         kKey, ""));
  constexpr int kStreams = 60;
  std::vector<std::unique_ptr<test::HttpStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<test::HttpStream>(panel.url("/api/hold?token=" + kKey)));
  }
  for (auto& s : streams) ASSERT_EQ(s->waitForStatus(std::chrono::seconds(20)), 200);
  EXPECT_EQ(holding.load(), kStreams);

  auto page = test::httpGet(panel.url("/"), {}, std::chrono::seconds(10));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(kKey), std::string::npos);
  auto echo = test::httpPost(panel.url("/api/echo"), "", {{"X-Tray-Api-Key", kKey}}, std::chrono::seconds(10));
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "{\"ok\":true}\n");
  EXPECT_EQ(holding.load(), kStreams);

  streams.clear();  // hang up: every held handler is released by its context
  for (int i = 0; i < 100 && holding.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(holding.load(), 0);
}

}  // namespace
}  // namespace qf
