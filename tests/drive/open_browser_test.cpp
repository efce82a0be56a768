// openBrowser lives with the desktop code but is only a guarded launcher
// call; it is tested here beside the other external-program tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "desktop/browser.h"
#include "desktop/tray_facility.h"
#include "drive/fake_programs.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using Call = std::vector<std::string>;

class OpenBrowserTest : public ::testing::Test {
 protected:
  ScratchDir tmp;
  FakeBin bin{tmp.path() / "bin"};
  ScopedEnv path{"PATH", bin.dir().string()};

  void addLauncher(int status = 0) { bin.add("xdg-open", status); }

  bool waitForCalls(size_t n) { return waitUntil([&] { return bin.calls().size() >= n; }, 5s); }
};

TEST_F(OpenBrowserTest, StartsTheLauncherWithTheURLAlone) {
  addLauncher();
  StderrCapture capture(tmp.path() / "stderr.log");
  openBrowser("http://127.0.0.1:43117/");
  openBrowser("https://files.example.test/a b?x=1&y='2'");
  ASSERT_TRUE(waitForCalls(2));
  auto calls = bin.calls();
  std::sort(calls.begin(), calls.end());  // the two launchers race each other
  EXPECT_EQ(calls, (std::vector<Call>{{"xdg-open", "http://127.0.0.1:43117/"},
                                      {"xdg-open", "https://files.example.test/a b?x=1&y='2'"}}));
  std::this_thread::sleep_for(200ms);  // the launchers have ended by now
  EXPECT_EQ(capture.text(), "");
  EXPECT_TRUE(zombieChildren().empty());
}

TEST_F(OpenBrowserTest, IgnoresEverythingButHttpAndHttps) {
  addLauncher();
  StderrCapture capture(tmp.path() / "stderr.log");
  for (const char* url : {"HTTP://x", "Https://x", "file:///etc/passwd", "", " http://x", "javascript:alert(1)",
                          "http:/x", "ftp://x", "--help"})
    openBrowser(url);
  // A launcher for any of those would have been started before this one.
  openBrowser("https://sentinel.test/");
  ASSERT_TRUE(waitForCalls(1));
  std::this_thread::sleep_for(200ms);

  EXPECT_EQ(bin.calls(), (std::vector<Call>{{"xdg-open", "https://sentinel.test/"}}));
  EXPECT_EQ(capture.text(), "");
}

TEST_F(OpenBrowserTest, LogsALauncherThatCannotStart) {
  StderrCapture capture(tmp.path() / "stderr.log");
  openBrowser("http://127.0.0.1:43117/");
  std::string log = capture.text();
  EXPECT_NE(log.find("[HATA] Tarayıcı açılamadı: "), std::string::npos) << log;
  EXPECT_NE(log.find("xdg-open"), std::string::npos) << log;

  // Ignored addresses do not even try.
  StderrCapture again(tmp.path() / "stderr2.log");
  openBrowser("file:///x");
  EXPECT_EQ(again.text(), "");
}

// The tray as the launcher's failure sees it: only its notifications count.
class NotificationsOnly : public TrayFacility {
 public:
  void run(std::function<void()>, std::function<void()>) override {}
  void setIcon(std::string_view) override {}
  void setTooltip(const std::string&) override {}
  TrayItem* addItem(const std::string&, const std::string&) override { return nullptr; }
  void addSeparator() override {}
  void quit() override {}
  void afterIconPlaced(std::function<void()>) override {}
  void probeHost(std::function<void(bool)>) override {}
  void notify(const std::string& summary, const std::string& body, const std::string& actionLabel,
              std::function<void()>) override {
    std::lock_guard<std::mutex> lk(mu);
    shown.push_back(summary + "|" + body + "|" + actionLabel);
  }
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> lk(mu);
    return shown;
  }

 private:
  std::mutex mu;
  std::vector<std::string> shown;
};

TEST_F(OpenBrowserTest, ALauncherThatFindsNoBrowserIsLoggedAndShownOnce) {
  NotificationsOnly tray;
  setActiveTray(&tray);
  addLauncher(4);  // what xdg-open says when the browser it tried fails
  StderrCapture capture(tmp.path() / "stderr.log");
  openBrowser("http://127.0.0.1:43117/");
  ASSERT_TRUE(waitUntil([&] { return !tray.notes().empty(); }, 5s));
  std::this_thread::sleep_for(200ms);
  setActiveTray(nullptr);
  std::string log = capture.text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("[tray] Tarayıcı açılamadı: xdg-open exit status 4\n"), std::string::npos) << log;
  EXPECT_EQ(tray.notes(),
            std::vector<std::string>{"Quillfen Toolbox|Tarayıcı açılamadı. Adres: http://127.0.0.1:43117/|"});
  EXPECT_TRUE(zombieChildren().empty());
}

}  // namespace
}  // namespace qf::test
