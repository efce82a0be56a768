// runTray's sequence with a fake facility: the ready callback's order, the
// check at start, and the exit path (unmount, panel shutdown).
#include "desktop/tray_runner.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/http_client.h"
#include "support/standin.h"
#include "desktop/fake_tray.h"
#include "webui/embedded.h"

namespace qf {
namespace {

using namespace std::chrono_literals;

const char* const kUnmountTitle = "\xE2\x8F\x8F\xEF\xB8\x8F Sanal Sürücüyü Çıkar";

struct Panel {
  Panel() {
    EXPECT_FALSE(http::listenTCP("127.0.0.1:0", fd, addr));
    serving = std::thread([this] { served = server.serve(fd); });
  }
  ~Panel() {
    server.shutdown(0ms);
    if (serving.joinable()) serving.join();
  }
  std::string url() const { return "http://" + addr + "/"; }

  http::Server server{[](http::Request&, http::ResponseWriter& w) { w.write("panel"); }};
  int fd = -1;
  std::string addr;
  std::thread serving;
  Error served;
};

class TrayRunnerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test::drainMainContext();
    ASSERT_TRUE(standin.ok());
  }
  test::StandIn standin;
};

TEST_P(TrayRunnerTest, ReadyOrderThenQuitRunsTheExitPath) {
  const bool loggedIn = GetParam();
  Panel panel;
  ASSERT_EQ(test::httpGet(panel.url()).body, "panel");

  auto client = std::make_shared<Client>(standin.baseURL(), "", "");
  if (loggedIn) client->SetToken(standin.login(), "demo", "admin");

  test::FakeTray tray;
  test::OpLog& log = tray.log;
  DesktopActions actions;
  actions.initPopup = [&](const std::string& url) { log.add("initPopup:" + url); };
  actions.togglePopup = [&] { log.add("toggle"); };
  actions.openBrowser = [&](const std::string& url) { log.add("browser:" + url); };
  actions.mount = [&](const std::string&, const std::string&) { return Error(); };
  actions.unmount = [&](const std::string& server) {
    // The panel still answers while the drive is released.
    log.add("unmount:" + server + (test::httpGet(panel.url(), {}, 2s).status == 200 ? " (panel up)" : ""));
  };

  // Quits through the menu once the start-up has settled.
  std::thread user([&] {
    if (loggedIn) {
      EXPECT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox · Bağlı (Doğrulandı)"));
    }
    EXPECT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox"));
    EXPECT_TRUE(log.waitFor("hide:" + std::string(kUnmountTitle)));
    for (int i = 0; i < 2000 && tray.log.count("quit") == 0; ++i) {
      tray.item(5)->click();
      std::this_thread::sleep_for(5ms);
    }
  });
  runTrayWith(tray, TrayRunSettings{panel.url(), client, actions}, panel.server);
  user.join();

  const std::vector<std::string> expected = {
      "icon",
      "initPopup:" + panel.url(),
      "item:🧰 Quillfen Toolbox",
      "item:🔄 Durumu Kontrol Et",
      "item:🌐 Web Tarayıcısında Aç",
      "separator",
      "item:🔌 Sanal Sürücüyü Bağla",
      std::string("item:") + kUnmountTitle,
      "separator",
      "item:\xE2\x9C\x95 Çıkış",
      std::string("hide:") + kUnmountTitle,
      "quit",
      "unmount:" + standin.baseURL() + " (panel up)",
  };
  EXPECT_EQ(log.all(), expected);
  EXPECT_EQ(tray.icon(), *embeddedFile("webui/logo.png"));

  std::vector<std::string> tooltips = {"Quillfen Toolbox"};
  if (loggedIn) tooltips.push_back("Quillfen Toolbox · Bağlı (Doğrulandı)");
  EXPECT_EQ(tray.tooltips.all(), tooltips);

  size_t checks = 0;
  for (const auto& r : standin.requests()) checks += r["path"] == "/api/auth/status";
  EXPECT_EQ(checks, loggedIn ? 1u : 0u) << "one check at start, only with a session";

  // The panel server is down and its listener closed by the time runTray returns.
  panel.serving.join();
  EXPECT_FALSE(panel.served);
  EXPECT_NE(test::httpGet(panel.url(), {}, 2s).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Session, TrayRunnerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LoggedIn" : "LoggedOut"; });

}  // namespace
}  // namespace qf
