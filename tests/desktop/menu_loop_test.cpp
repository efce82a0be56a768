// The tray's menu loop with a fake facility and fake desktop actions, against
// the stand-in server: what each notification does, and that clicks and
// ticks that come while the loop is busy are dropped.
#include "desktop/menu_loop.h"

#include <gtest/gtest.h>

#include <future>

#include "support/standin.h"
#include "desktop/fake_tray.h"
#include "desktop/tray.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::FakeItem;
using test::FakeTray;

// The address only has to be recognisable: the fake openBrowser records it and the tests look for
// "browser:" followed by this string.
const std::string kPanelURL = "http://127.0.0.1:9/";

// Counts checks on the server's side, so one that changed no tooltip is still noticed.
size_t statusRequests(test::StandIn& s) { return s.requestsTo("/api/auth/status").size(); }

class MenuLoopTest : public ::testing::Test {
 protected:
  // The client starts with an empty token, so a test that needs a session sets one itself. The
  // menu is built here without a loop, which is why the item order can be checked before
  // startLoop.
  void SetUp() override {
    ASSERT_TRUE(standin.ok());
    client = std::make_shared<Client>(standin.baseURL(), "", "");
    menu = buildTrayMenu(tray);
    setActiveTray(&tray);
  }

  // The order matters. Cancelling the context ends run(), and the join keeps the loop object alive
  // until its thread has left it. tasks.join() then waits for checks that may still set a tooltip,
  // and only after that is the active tray taken away. The joinable test covers tests that start
  // no loop or have joined it themselves.
  void TearDown() override {
    trayCtx.cancel();
    if (loopThread.joinable()) loopThread.join();
    loop.reset();
    tasks.join();
    setActiveTray(nullptr);
  }

  // The fakes write one line per call into actions. The hooks and mountResult are read at the
  // moment of the call, so a test can change them while the loop is running.
  DesktopActions fakeActions() {
    DesktopActions a;
    a.initPopup = [this](const std::string& url) { actions.add("init:" + url); };
    a.togglePopup = [this] { actions.add("toggle"); };
    a.hidePopup = [this] { actions.add("hide"); };
    a.openBrowser = [this](const std::string& url) { actions.add("browser:" + url); };
    a.mount = [this](const Context&, const std::string& server, const std::string& user, const std::string& token) {
      actions.add("mount:" + server + " " + user + " " + token);
      // The hook runs after the log entry, so a test can see the mount recorded while the hook
      // still holds the loop inside it.
      if (mountHook) mountHook();
      return mountResult;
    };
    a.unmount = [this](const std::string& server, const DriveWait& wait) {
      actions.add("unmount:" + server);
      if (unmountHook) unmountHook(wait);
    };
    return a;
  }

  // With the default tick of an hour, the loop gets just what the test delivers or clicks; a test
  // about ticks passes a shorter period.
  void startLoop(std::chrono::milliseconds tick = 1h) {
    loop = std::make_unique<MenuLoop>(tray, menu, MenuLoopSettings{client, kPanelURL, fakeActions(), tick, 1h, nullptr, nullptr}, tasks);
    loopThread = std::thread([this] { loop->run(trayCtx); });
  }

  // Hands e over as soon as the loop waits for it.
  bool deliver(MenuEvent e) {
    // notify returns false while the loop is not waiting, so this retries each millisecond for up
    // to ten seconds. True means taken, not finished. As the loop takes the next event only when
    // it waits again, a second successful deliver proves that the first event has been handled.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (loop->notify(e)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Clicks until the action shows up (a click is lost while the loop is not
  // waiting yet).
  bool clickUntil(FakeItem* item, const std::function<bool()>& seen) {
    // Each click gets about 50 ms to show its effect, so 200 clicks give up after roughly ten
    // seconds. More than one click may be served, so callers should test for "at least one" rather
    // than an exact count.
    for (int i = 0; i < 200; ++i) {
      item->click();
      for (int j = 0; j < 10; ++j) {
        if (seen()) return true;
        std::this_thread::sleep_for(5ms);
      }
    }
    return false;
  }

  // Indexes follow the menu's order without its separators; anything above 4 gives the quit item.
  // The cast holds because the FakeTray made these items.
  FakeItem* item(size_t i) { return static_cast<FakeItem*>(i == 0   ? menu.popup
                                                           : i == 1 ? menu.check
                                                           : i == 2 ? menu.browser
                                                           : i == 3 ? menu.mount
                                                           : i == 4 ? menu.unmount
                                                                    : menu.quit); }

  test::StandIn standin;
  std::shared_ptr<Client> client;
  FakeTray tray;
  TrayMenu menu;
  test::OpLog actions;
  // A default Error means success, so mounts succeed unless a test sets a failure.
  Error mountResult;
  std::function<void()> mountHook;
  std::function<void(const DriveWait&)> unmountHook;
  TaskGroup tasks;
  Context trayCtx = Context::background().withCancel();
  std::unique_ptr<MenuLoop> loop;
  std::thread loopThread;
  // Tooltips are handed to the tray on the main loop's thread, so without this member none would
  // arrive in tray.tooltips. Being declared last, it is destroyed before the tray and the other
  // members.
  test::MainContextThread gtkThread;
};

TEST_F(MenuLoopTest, MenuHasItsItemsInOrderWithUnmountHidden) {
  const std::vector<std::string> expected = {
      "item:🧰 Quillfen Toolbox",
      "item:🔄 Durumu Kontrol Et",
      "item:🌐 Web Tarayıcısında Aç",
      "separator",
      "item:🔌 Sanal Sürücüyü Bağla",
      "item:\xE2\x8F\x8F\xEF\xB8\x8F Sanal Sürücüyü Çıkar",
      "separator",
      "item:\xE2\x9C\x95 Çıkış",
      "hide:\xE2\x8F\x8F\xEF\xB8\x8F Sanal Sürücüyü Çıkar",
  };
  // The comparison is exact, so an extra item or a moved separator fails too. The hide entry comes
  // last: the unmount item is added like the others and then hidden, as no drive is mounted at the
  // start.
  EXPECT_EQ(tray.log.all(), expected);
  const std::vector<std::string> tooltips = {
      "Toolbox penceresini açar veya gizler",
      "Sunucu durumunu denetler",
      "İsteğe bağlı tam web arayüzünü açar",
      "WebDAV ile bulut dosyalarınızı bilgisayarınıza bağlar",
      "Bağlı olan WebDAV sanal diski ayırır",
      "Uygulamayı kapatır",
  };
  for (size_t i = 0; i < tooltips.size(); ++i) EXPECT_EQ(item(i)->tooltip, tooltips[i]);
  EXPECT_TRUE(item(3)->visible);
  EXPECT_FALSE(item(4)->visible);
}

TEST_F(MenuLoopTest, ItemsWithoutASession) {
  startLoop();
  ASSERT_TRUE(clickUntil(item(0), [&] { return actions.count("toggle") > 0; }));
  ASSERT_TRUE(clickUntil(item(2), [&] { return actions.count("browser:" + kPanelURL) > 0; }));

  testing::internal::CaptureStderr();
  ASSERT_TRUE(deliver(MenuEvent::MountDrive));
  ASSERT_TRUE(deliver(MenuEvent::CheckStatus));
  ASSERT_TRUE(deliver(MenuEvent::Tick));
  ASSERT_TRUE(deliver(MenuEvent::TogglePopup));  // the three before are done now
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tray] Mount başarısız: Kullanıcı girişi yapılmamış\n"), std::string::npos) << log;
  EXPECT_EQ(actions.count("mount:" + standin.baseURL() + " "), 0u);
  EXPECT_TRUE(item(3)->visible);
  EXPECT_FALSE(item(4)->visible);

  // A check would run as a task of its own, so the count of requests means something only after
  // the tasks have ended.
  tasks.join();
  EXPECT_EQ(statusRequests(standin), 0u) << "no check runs without a token";
  EXPECT_TRUE(tray.tooltips.all().empty());

  ASSERT_TRUE(clickUntil(item(5), [&] { return tray.log.count("quit") > 0; }));
  loopThread.join();  // the quit item ends the loop
  EXPECT_EQ(tray.log.count("quit"), 1u);
}

TEST_F(MenuLoopTest, MountAndUnmountSwapTheDriveItems) {
  client->SetToken("tok-1", "demo", "admin");
  startLoop();

  // A failed mount must leave the items as they were: mount visible, unmount hidden. The success
  // further down swaps them.
  mountResult = Error("rclone yok");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(deliver(MenuEvent::MountDrive));
  ASSERT_TRUE(actions.waitFor("mount:" + standin.baseURL() + " demo tok-1"));
  ASSERT_TRUE(deliver(MenuEvent::OpenBrowser));  // the mount is handled by now
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tray] Mount hatası: rclone yok\n"), std::string::npos) << log;
  EXPECT_TRUE(item(3)->visible);
  EXPECT_FALSE(item(4)->visible);

  // The loop reads this only inside the mount action, and the delivered OpenBrowser shows that the
  // previous mount is over.
  mountResult = Error();
  ASSERT_TRUE(deliver(MenuEvent::MountDrive));
  ASSERT_TRUE(deliver(MenuEvent::OpenBrowser));
  // Two calls: the failed attempt is counted along with the one that succeeded.
  EXPECT_EQ(actions.count("mount:" + standin.baseURL() + " demo tok-1"), 2u);
  EXPECT_FALSE(item(3)->visible);
  EXPECT_TRUE(item(4)->visible);

  ASSERT_TRUE(deliver(MenuEvent::UnmountDrive));
  ASSERT_TRUE(deliver(MenuEvent::OpenBrowser));
  EXPECT_EQ(actions.count("unmount:" + standin.baseURL()), 1u);
  EXPECT_TRUE(item(3)->visible);
  EXPECT_FALSE(item(4)->visible);
}

// While the drive sends its last files the tooltip says so; once it has
// gone, the tooltip tells the session again.
TEST_F(MenuLoopTest, AnUnmountThatWaitsSaysSoThenTheSessionShowsAgain) {
  client->SetToken(standin.login(), "demo", "admin");
  unmountHook = [](const DriveWait& wait) {
    EXPECT_TRUE(wait.wait);
    EXPECT_FALSE(wait.deadline.has_value()) << "no limit while the uploads move";
    wait.onWaiting(2);
  };
  startLoop();
  ASSERT_TRUE(deliver(MenuEvent::UnmountDrive));
  EXPECT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox · Bağlı (Doğrulandı)"));
  EXPECT_EQ(tray.tooltips.all(), (std::vector<std::string>{kTooltipDriveSending, "Quillfen Toolbox · Bağlı (Doğrulandı)"}));

  // Logged out meanwhile: no session to check, and the tooltip says so.
  client->SetToken("", "", "");
  // The hook runs again and announces the waiting files once more, so only the last tooltip is
  // compared here, not the whole list.
  ASSERT_TRUE(deliver(MenuEvent::UnmountDrive));
  EXPECT_TRUE(tray.tooltips.waitFor(kTooltipNotAuthenticated));
  EXPECT_EQ(tray.tooltips.all().back(), kTooltipNotAuthenticated);
}

TEST_F(MenuLoopTest, ClicksAndTicksWhileBusyAreDropped) {
  client->SetToken(standin.login(), "demo", "admin");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Lets only the first mount block. A second entered.set_value() would throw.
  std::atomic<bool> firstMount{true};
  mountHook = [&] {
    if (!firstMount.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  startLoop();
  ASSERT_TRUE(deliver(MenuEvent::MountDrive));
  // From here on the loop is known to be inside the mount action, so the notifications below meet
  // a busy loop and not one that has yet to start.
  entered.get_future().wait();

  // The loop sits in the mount: nothing is taken, nothing is kept for later.
  EXPECT_FALSE(loop->notify(MenuEvent::TogglePopup));
  EXPECT_FALSE(loop->notify(MenuEvent::Tick));
  EXPECT_FALSE(loop->notify(MenuEvent::CheckStatus));
  item(0)->click();
  item(2)->click();
  release.set_value();

  ASSERT_TRUE(deliver(MenuEvent::UnmountDrive));
  ASSERT_TRUE(deliver(MenuEvent::UnmountDrive));  // the first one is finished now
  tasks.join();
  // Two events have been served since the release. A click kept for later would have left its
  // entry by now.
  EXPECT_EQ(actions.count("toggle"), 0u);
  EXPECT_EQ(actions.count("browser:" + kPanelURL), 0u);
  EXPECT_EQ(statusRequests(standin), 0u);

  // Once the loop waits again, the same notifications are served.
  ASSERT_TRUE(deliver(MenuEvent::TogglePopup));
  ASSERT_TRUE(deliver(MenuEvent::Tick));
  ASSERT_TRUE(deliver(MenuEvent::OpenBrowser));
  tasks.join();
  EXPECT_EQ(actions.count("toggle"), 1u);
  EXPECT_EQ(statusRequests(standin), 1u);
}

TEST_F(MenuLoopTest, CheckItemUpdatesTheTooltip) {
  client->SetToken(standin.login(), "demo", "admin");
  startLoop();
  ASSERT_TRUE(deliver(MenuEvent::CheckStatus));
  ASSERT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox · Bağlı (Doğrulandı)"));
  tasks.join();
  EXPECT_EQ(statusRequests(standin), 1u);
}

TEST_F(MenuLoopTest, TicksStartChecksFromOnePeriodOn) {
  client->SetToken(standin.login(), "demo", "admin");
  // Taken before the loop starts, so a slow machine can only lengthen the measured time and the
  // lower bounds still hold.
  auto start = std::chrono::steady_clock::now();
  startLoop(300ms);
  ASSERT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox · Bağlı (Doğrulandı)"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "no check before the first tick";
  // The third confirmation needs three ticks, so it cannot come before 3 × 300 = 900 ms.
  ASSERT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox · Bağlı (Doğrulandı)", 3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(MenuLoopTest, CancellingTheTrayContextEndsTheLoop) {
  startLoop();
  ASSERT_TRUE(deliver(MenuEvent::TogglePopup));
  trayCtx.cancel();
  loopThread.join();
  // With the loop gone nobody waits for the event, so notify refuses it. Cancelling also ends the
  // loop without calling the tray's quit.
  EXPECT_FALSE(loop->notify(MenuEvent::TogglePopup));
  EXPECT_EQ(tray.log.count("quit"), 0u);
}

}  // namespace
}  // namespace qf
