// openBrowser lives with the desktop code but is only a guarded launcher
// call; it is tested here beside the other external-program tests.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/browser.h"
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

  // The launcher writes its parent's pid so we can tell it is not our child.
  void addLauncher() { bin.add("xdg-open", 0, "echo $PPID > '" + (tmp.path() / "ppid").string() + "'"); }

  bool waitForCalls(size_t n) { return waitUntil([&] { return bin.calls().size() >= n; }, 5s); }
};

TEST_F(OpenBrowserTest, StartsTheLauncherWithTheURLAlone) {
  addLauncher();
  StderrCapture capture(tmp.path() / "stderr.log");
  openBrowser("http://127.0.0.1:43117/");
  openBrowser("https://files.example.test/a b?x=1&y='2'");
  ASSERT_TRUE(waitForCalls(2));
  std::string log = capture.text();

  auto calls = bin.calls();
  std::sort(calls.begin(), calls.end());  // the two launchers race each other
  EXPECT_EQ(calls, (std::vector<Call>{{"xdg-open", "http://127.0.0.1:43117/"},
                                      {"xdg-open", "https://files.example.test/a b?x=1&y='2'"}}));
  EXPECT_EQ(log, "");
  ASSERT_TRUE(waitUntil([&] { return !readFile(tmp.path() / "ppid").empty(); }, 5s));
  EXPECT_NE(std::atoi(readFile(tmp.path() / "ppid").c_str()), ::getpid());
  std::this_thread::sleep_for(200ms);  // the launchers have ended by now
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

}  // namespace
}  // namespace qf::test
