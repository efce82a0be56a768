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
    Result<http::Listener> listener = http::listenTCP("127.0.0.1:0");
    EXPECT_FALSE(listener.err);
    fd = listener.value.fd;
    addr = listener.value.addr;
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
    EXPECT_TRUE(log.waitFor("initPopup:" + panel.url()));
    for (int i = 0; i < 2000 && tray.log.count("quit") == 0; ++i) {
      tray.item(5)->click();
      std::this_thread::sleep_for(5ms);
    }
  });
  runTrayWith(tray, TrayRunSettings{panel.url(), client, actions}, panel.server);
  user.join();

  // The popup, whose web view holds the GTK thread up, comes after the icon
  // has been placed with its menu.
  const std::vector<std::string> expected = {
      "icon",
      "item:🧰 Quillfen Toolbox",
      "item:🔄 Durumu Kontrol Et",
      "item:🌐 Web Tarayıcısında Aç",
      "separator",
      "item:🔌 Sanal Sürücüyü Bağla",
      std::string("item:") + kUnmountTitle,
      "separator",
      "item:\xE2\x9C\x95 Çıkış",
      std::string("hide:") + kUnmountTitle,
      "initPopup:" + panel.url(),
      "quit",
      "unmount:" + standin.baseURL() + " (panel up)",
  };
  EXPECT_EQ(log.all(), expected);
  EXPECT_EQ(tray.icon(), *embeddedFile("webui/logo.png"));

  std::vector<std::string> tooltips = {"Quillfen Toolbox"};
  if (loggedIn) tooltips.push_back("Quillfen Toolbox · Bağlı (Doğrulandı)");
  EXPECT_EQ(tray.tooltips.all(), tooltips);

  size_t checks = standin.requestsTo("/api/auth/status").size();
  EXPECT_EQ(checks, loggedIn ? 1u : 0u) << "one check at start, only with a session";

  // The panel server is down and its listener closed by the time runTray returns.
  panel.serving.join();
  EXPECT_FALSE(panel.served);
  EXPECT_NE(test::httpGet(panel.url(), {}, 2s).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Session, TrayRunnerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LoggedIn" : "LoggedOut"; });

// Clicks the quit item until the menu loop takes the click.
void quitThroughTheMenu(test::FakeTray& tray) {
  for (int i = 0; i < 2000 && tray.log.count("quit") == 0; ++i) {
    tray.item(5)->click();
    std::this_thread::sleep_for(5ms);
  }
}

TEST(TrayHostNotice, OnceAfterTheGracePeriodOnlyWhenNoTrayShowsTheIcon) {
  for (bool seen : {false, true}) {
    SCOPED_TRACE(seen ? "a tray shows the icon" : "no tray anywhere");
    test::drainMainContext();
    Panel panel;
    test::FakeTray tray;
    tray.hostSeen = seen;
    test::OpLog browser;
    DesktopActions actions;
    actions.initPopup = [](const std::string&) {};
    actions.togglePopup = [] {};
    actions.openBrowser = [&](const std::string& url) { browser.add(url); };
    actions.mount = [](const std::string&, const std::string&) { return Error(); };
    actions.unmount = [](const std::string&) {};
    TrayRunSettings settings{panel.url(), std::make_shared<Client>("http://127.0.0.1:9", "", ""), actions};
    settings.hostGrace = 100ms;

    const std::string text =
        "Sistem tepsisi bulunamadı, Quillfen Toolbox simgesi gösterilemiyor. Panel tarayıcıda açılabilir: " +
        panel.url();
    const std::string notification = "notify:Quillfen Toolbox|" + text + "|Paneli Aç";
    testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    std::thread user([&] {
      EXPECT_TRUE(tray.log.waitFor("probe"));
      EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
      if (!seen) {
        EXPECT_TRUE(tray.log.waitFor(notification));
        tray.chooseNotificationAction();
        EXPECT_TRUE(browser.waitFor(panel.url()));
      }
      std::this_thread::sleep_for(300ms);  // time for a second notice, were there one
      quitThroughTheMenu(tray);
    });
    runTrayWith(tray, settings, panel.server);
    user.join();
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(tray.log.count("probe"), 1u);
    EXPECT_EQ(tray.log.count(notification), seen ? 0u : 1u);
    const std::string line = "[tray] " + text + "\n";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, seen ? 0u : 1u) << log;
  }
}

TEST(TrayHostNotice, NothingWhenTheTrayQuitsWithinTheGracePeriod) {
  test::drainMainContext();
  Panel panel;
  test::FakeTray tray;
  tray.hostSeen = false;
  DesktopActions actions;
  actions.initPopup = [](const std::string&) {};
  actions.unmount = [](const std::string&) {};
  TrayRunSettings settings{panel.url(), std::make_shared<Client>("http://127.0.0.1:9", "", ""), actions};
  std::thread user([&] {
    EXPECT_TRUE(tray.log.waitFor("item:\xE2\x9C\x95 Çıkış"));
    quitThroughTheMenu(tray);
  });
  auto started = std::chrono::steady_clock::now();
  runTrayWith(tray, settings, panel.server);
  user.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the exit does not wait for the grace period";
  EXPECT_EQ(tray.log.count("probe"), 0u);
}

}  // namespace
}  // namespace qf
