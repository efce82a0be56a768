// The tray run with a fake facility: the ready callback's order, the check at
// start, the exit path (unmount, panel shutdown, drops ended), and what it
// does as the panel's desktop.
#include "desktop/tray_runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/native_module.h"
#include "panel/local_handler.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "support/standin.h"
#include "desktop/fake_tray.h"
#include "webui/embedded.h"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Shared by the item's entry in the log and the entry for hiding it.
const char* const kUnmountTitle = "\xE2\x8F\x8F\xEF\xB8\x8F Sanal Sürücüyü Çıkar";

// A panel server on a loopback port that the system picks, served on a thread of its own. The port
// is open before that thread starts, so url() can be used as soon as the constructor returns.
struct Panel {
  // A failed listen is recorded with ADD_FAILURE, because ASSERT macros cannot be used in a
  // constructor. The serving thread is then never started, which the destructor allows for.
  explicit Panel(http::Handler handler = [](http::Request&, http::ResponseWriter& w) { w.write("panel"); })
      : server(std::move(handler)) {
    Result<Listener> listener = listenTCP("127.0.0.1:0");
    if (listener.err) {
      ADD_FAILURE() << listener.err.text();
      return;
    }
    fd = listener.value().fd;
    addr = listener.value().addr;
    // served is written by this thread, so a test may read it only after joining serving.
    serving = std::thread([this] { served = server.serve(fd); });
  }
  // The shutdown makes serve return, and only then can the join finish. A test may already have
  // shut the server down or joined the thread; the joinable check covers the latter.
  ~Panel() {
    server.shutdown(0ms);
    if (serving.joinable()) serving.join();
  }
  std::string url() const { return "http://" + addr + "/"; }

  http::Server server;
  int fd = -1;
  std::string addr;
  std::thread serving;
  Error served;
};

// The parameter tells whether the client has a session when the tray starts.
class TrayRunnerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The main context is shared by the whole process. Draining it first keeps work left by an
    // earlier test from landing in this test's tray.
    test::drainMainContext();
    ASSERT_TRUE(standin.ok());
  }
  test::StandIn standin;
};

TEST_P(TrayRunnerTest, ReadyOrderThenQuitRunsTheExitPath) {
  const bool loggedIn = GetParam();
  Panel panel;
  // Shows that the panel answers before the run, so that the failed request at the end can be put
  // down to the exit path.
  ASSERT_EQ(test::httpGet(panel.url()).body, "panel");

  auto client = std::make_shared<Client>(standin.baseURL(), "", "");
  if (loggedIn) client->SetToken(standin.login(), "demo", "admin");

  test::FakeTray tray;
  test::OpLog& log = tray.log;
  DesktopActions actions;
  actions.initPopup = [&](const std::string& url) { log.add("initPopup:" + url); };
  actions.togglePopup = [&] { log.add("toggle"); };
  actions.openBrowser = [&](const std::string& url) { log.add("browser:" + url); };
  actions.mount = [&](const Context&, const std::string&, const std::string&, const std::string&) { return Error(); };
  // The request is made from inside the unmount. Had the panel been shut down first, the " (panel
  // up)" suffix would be missing and the comparison of the log would fail.
  actions.unmount = [&](const std::string& server, const DriveWait&) {
    // The panel still answers while the drive is released.
    log.add("unmount:" + server + (test::httpGet(panel.url(), {}, 2s).status == 200 ? " (panel up)" : ""));
  };

  // Quits through the menu once the start-up has settled.
  std::thread user([&] {
    // run() holds the test's thread until the tray ends, so the user acts from another one.
    // Waiting for the check's tooltip, the hidden item and the popup keeps the quit from
    // overtaking the start-up, which would change the order of the log.
    if (loggedIn) {
      EXPECT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox · Bağlı (Doğrulandı)"));
    }
    EXPECT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox"));
    EXPECT_TRUE(log.waitFor("hide:" + std::string(kUnmountTitle)));
    EXPECT_TRUE(log.waitFor("initPopup:" + panel.url()));
    // A click is lost while the loop is busy, so it is repeated every 5 ms, for about ten seconds
    // at most.
    for (int i = 0; i < 2000 && tray.log.count("quit") == 0; ++i) {
      tray.item(5)->click();
      std::this_thread::sleep_for(5ms);
    }
  });
  TrayRun(client, std::make_shared<UploadBoard>(), actions).run(tray, panel.url(), panel.server);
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
  // The whole log is compared, so a stray action such as a toggle or a second unmount fails as
  // well.
  EXPECT_EQ(log.all(), expected);
  EXPECT_EQ(tray.icon(), *embeddedFile("webui/logo.png"));

  // Without a session no check runs, so the plain name set at the start stays the only tooltip.
  std::vector<std::string> tooltips = {"Quillfen Toolbox"};
  if (loggedIn) tooltips.push_back("Quillfen Toolbox · Bağlı (Doğrulandı)");
  EXPECT_EQ(tray.tooltips.all(), tooltips);

  size_t checks = standin.requestsTo("/api/auth/status").size();
  EXPECT_EQ(checks, loggedIn ? 1u : 0u) << "one check at start, only with a session";

  // The panel server is down and its listener closed by the time runTray returns.
  panel.serving.join();
  // An empty Error means that serve ended normally. The join above has to come first, as the
  // serving thread writes this field.
  EXPECT_FALSE(panel.served);
  EXPECT_NE(test::httpGet(panel.url(), {}, 2s).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Session, TrayRunnerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LoggedIn" : "LoggedOut"; });

// Clicks the quit item until the menu loop takes the click.
void quitThroughTheMenu(test::FakeTray& tray) {
  // Gives up after about ten seconds. Item 5 is the sixth item, separators not counted, and the
  // tray's "quit" entry shows that a click was served.
  for (int i = 0; i < 2000 && tray.log.count("quit") == 0; ++i) {
    tray.item(5)->click();
    std::this_thread::sleep_for(5ms);
  }
}

TEST(TrayHostNotice, OnceAfterTheGracePeriodOnlyWhenNoTrayShowsTheIcon) {
  // Each round gets its own panel, tray and logs, so the counts below belong to one case only.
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
    actions.mount = [](const Context&, const std::string&, const std::string&, const std::string&) { return Error(); };
    actions.unmount = [](const std::string&, const DriveWait&) {};
    TrayRunSettings settings;
    // Short, to keep the test quick; the next test leaves the default in place.
    settings.hostGrace = 100ms;

    const std::string text =
        "Sistem tepsisi bulunamadı, Quillfen Toolbox simgesi gösterilemiyor. Panel tarayıcıda açılabilir: " +
        panel.url();
    // The fake tray logs a notification as title, text and button label, parted by bars.
    const std::string notification = "notify:Quillfen Toolbox|" + text + "|Paneli Aç";
    testing::internal::CaptureStderr();
    // Taken before the run begins, so the 100 ms below are a true lower bound however slowly the
    // tray starts.
    auto started = std::chrono::steady_clock::now();
    std::thread user([&] {
      EXPECT_TRUE(tray.log.waitFor("probe"));
      EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
      if (!seen) {
        EXPECT_TRUE(tray.log.waitFor(notification));
        // Choosing the button must open the panel's address in the browser, the way in that is
        // left when no icon can be shown.
        tray.chooseNotificationAction();
        EXPECT_TRUE(browser.waitFor(panel.url()));
      }
      std::this_thread::sleep_for(300ms);  // time for a second notice, were there one
      quitThroughTheMenu(tray);
    });
    TrayRun(std::make_shared<Client>("http://127.0.0.1:9", "", ""), std::make_shared<UploadBoard>(), actions, settings)
        .run(tray, panel.url(), panel.server);
    user.join();
    std::string log = testing::internal::GetCapturedStderr();

    // The probe is made in both cases, since its answer decides whether the notice is given.
    EXPECT_EQ(tray.log.count("probe"), 1u);
    EXPECT_EQ(tray.log.count(notification), seen ? 0u : 1u);
    const std::string line = "[tray] " + text + "\n";
    size_t lines = 0;
    // Counts the occurrences instead of comparing all of stderr, which may hold other lines too.
    // Going on from at + 1 finds each occurrence once.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, seen ? 0u : 1u) << log;
  }
}

TEST(TrayHostNotice, NothingWhenTheTrayQuitsWithinTheGracePeriod) {
  test::drainMainContext();
  Panel panel;
  test::FakeTray tray;
  // A probe would find no tray and lead to the notice, so the missing probe at the end shows that
  // the quit came first.
  tray.hostSeen = false;
  DesktopActions actions;
  actions.initPopup = [](const std::string&) {};
  actions.unmount = [](const std::string&, const DriveWait&) {};
  std::thread user([&] {
    // The quit item is the last to be added; before that, tray.item(5) would have nothing to
    // return.
    EXPECT_TRUE(tray.log.waitFor("item:\xE2\x9C\x95 Çıkış"));
    quitThroughTheMenu(tray);
  });
  auto started = std::chrono::steady_clock::now();
  TrayRun(std::make_shared<Client>("http://127.0.0.1:9", "", ""), std::make_shared<UploadBoard>(), actions)
      .run(tray, panel.url(), panel.server);
  user.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the exit does not wait for the grace period";
  EXPECT_EQ(tray.log.count("probe"), 0u);
}

// Both ways to quit (the quit item, and a signal through requestQuit) first
// wait for the drive while the tray still runs, with the tooltip saying so,
// tell in a notification that outlives the program how many files wait for
// the next mount, and only then end the tray; the exit path then releases
// the drive without waiting again.
TEST(TrayQuit, WaitsForTheDriveBeforeTheTrayEnds) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "signal" : "quit item");
    test::drainMainContext();
    Panel panel;
    test::FakeTray tray;
    DesktopActions actions;
    actions.initPopup = [](const std::string&) {};
    // Filled in by the drain below and read after run() has returned.
    std::chrono::steady_clock::duration allowed{};
    actions.drain = [&](const DriveWait& wait) {
      tray.log.add("drain");
      // The time left at the moment of the call. Without a deadline the value would be enormous
      // and fail the upper bound below.
      allowed = wait.deadline.value_or(std::chrono::steady_clock::time_point::max()) - std::chrono::steady_clock::now();
      wait.onWaiting(2);
      // The drain does not return until the tooltip has arrived, which proves that the tray still
      // works while the drive is being waited for.
      EXPECT_TRUE(tray.tooltips.waitFor(kTooltipDriveSending));
      // The 2 given here is the number the notification names in "2 dosya".
      return DriveDrain{true, 2, "sunucuya ulaşılamıyor"};
    };
    // Starts as true, so the last check fails both when the unmount waits and when it is never
    // called.
    bool unmountWaits = true;
    actions.unmount = [&](const std::string&, const DriveWait& wait) {
      tray.log.add("unmount");
      unmountWaits = wait.wait;
    };
    TrayRun run(std::make_shared<Client>("http://127.0.0.1:9", "", ""), std::make_shared<UploadBoard>(), actions);
    std::thread user([&] {
      EXPECT_TRUE(tray.log.waitFor("item:\xE2\x9C\x95 Çıkış"));
      // requestQuit is called from a second thread while run() holds the first, as with a request
      // from outside the menu.
      if (bySignal)
        run.requestQuit();
      else
        quitThroughTheMenu(tray);
    });
    run.run(tray, panel.url(), panel.server);
    user.join();

    const std::string notification =
        "notify:Sanal sürücü: dosyalar bekliyor|2 dosya henüz sunucuya gönderilemedi. Sanal sürücü aynı sunucu ve "
        "kullanıcıyla yeniden bağlandığında gönderilecek.|";
    std::vector<std::string> ops;
    // Keeps only the steps of the exit. Icon, menu items and the rest depend on the start-up and
    // are left out, while notifications are kept with their full text.
    for (const auto& op : tray.log.all())
      if (op == "drain" || op == "quit" || op == "unmount" || op.rfind("notify:", 0) == 0) ops.push_back(op);
    EXPECT_EQ(ops, (std::vector<std::string>{"drain", notification, "quit", "unmount"}));
    // The drain is given three seconds. Part of that has passed by the time it is measured, so the
    // value is at most 3 s, and the lower bound leaves a slow machine one second of slack.
    EXPECT_GT(allowed, 2s);
    EXPECT_LE(allowed, 3s);
    EXPECT_FALSE(unmountWaits);
  }
}

// For tests that look at drops or the session: the actions do nothing and a mount reports success.
// drain is left unset, so a quit has no drive to wait for.
DesktopActions quietActions() {
  DesktopActions actions;
  actions.initPopup = [](const std::string&) {};
  actions.togglePopup = [] {};
  actions.hidePopup = [] {};
  actions.openBrowser = [](const std::string&) {};
  actions.mount = [](const Context&, const std::string&, const std::string&, const std::string&) { return Error(); };
  actions.unmount = [](const std::string&, const DriveWait&) {};
  return actions;
}

// On Linux, each entry of this directory is one thread of the process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Takes one connection and reads it a little at a time: an upload to it runs
// for as long as the test lasts.
class SlowServer {
 public:
  // The port is left at zero so that the system picks a free one, and getsockname then writes the
  // chosen port into the address. The socket listens before the thread accepts, so a client can
  // connect as soon as the constructor returns.
  SlowServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[1024];
      while (conn >= 0 && !stop_) {
        // MSG_DONTWAIT makes an empty socket return at once, so stop_ is looked at about every 20
        // ms; zero bytes mean that the client has closed. At most 1024 bytes are taken per round,
        // some 50 KB a second, so 64 MiB would need 65536 rounds, over twenty minutes.
        ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) received_ += n;
        std::this_thread::sleep_for(20ms);
      }
      if (conn >= 0) ::close(conn);
    });
  }
  // stop_ ends the reading loop and the shutdown ends a waiting accept; both are needed, as the
  // thread may be in either place. The descriptor is closed after the join, so the thread never
  // uses a closed one.
  ~SlowServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t received() const { return received_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

TEST(TrayRunDrops, QuittingEndsADropThatIsStillUploading) {
  test::drainMainContext();
  test::ScratchDir dir("qf-slow-drop-");
  const std::string big = (dir / "big.bin").string();
  // The stream is a temporary, so the file is written out and closed by the end of this statement,
  // before anything uploads it.
  std::ofstream(big) << std::string(64u << 20, 'x');
  SlowServer slow;
  // Counted with the slow server's thread already running but before the panel's. The panel
  // therefore has to be gone before the second count.
  const size_t threadsBefore = threadCount();
  // Held by pointer so that it can be destroyed, with its thread, before the threads are counted
  // again.
  auto panel = std::make_unique<Panel>();

  // The session comes once the tray has started, so no status check takes
  // the server's one connection.
  auto client = std::make_shared<Client>(slow.url(), "", "");
  test::FakeTray tray;
  TrayRun run(client, std::make_shared<UploadBoard>(), quietActions());
  std::chrono::steady_clock::time_point quitAt;
  std::thread user([&] {
    ASSERT_TRUE(tray.log.waitFor("item:\xE2\x9C\x95 Çıkış"));
    client->SetToken("tok", "demo", "admin");
    // These entry points take no tray run as an argument, so the drop can only go to the one now
    // running. Each path is added first, and the commit then hands them over as one drop.
    go_native_drop_add_path(big.c_str());
    go_native_drop_commit();
    // Waits until bytes have arrived, up to ten seconds, so that the quit meets an upload under
    // way and not one about to begin.
    for (int i = 0; i < 1000 && slow.received() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(slow.received(), 0u) << "the upload never started";
    quitAt = std::chrono::steady_clock::now();
    quitThroughTheMenu(tray);
  });
  run.run(tray, panel->url(), panel->server);
  user.join();
  panel.reset();

  // The time covers the run's exit, both joins and the panel's end. At the server's pace the whole
  // file would take many minutes, so three seconds are possible only if the upload is broken off.
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 3s) << "the quit waited for the upload";
  EXPECT_LT(slow.received(), 64u << 20);
  EXPECT_LE(threadCount(), threadsBefore) << "a thread outlived the quit";
  // The broken-off drop can still be read after the run: it keeps its kind and path, with a count
  // of 0 because no file was completed.
  NativeDropInfo d = run.lastNativeDrop();
  EXPECT_EQ(d.Kind, "upload");
  EXPECT_EQ(d.Count, 0) << d.Text;
  EXPECT_EQ(d.Paths, std::vector<std::string>{big});
}

// The page follows a drop's upload where it follows its own: the panel's
// progress endpoint, on the board the tray run and the panel share.
TEST(TrayRunDrops, ADropStillUploadingShowsOnThePanel) {
  test::drainMainContext();
  test::ScratchDir dir("qf-drop-progress-");
  const std::string big = (dir / "big.bin").string();
  // At about 50 KB a second, 8 MiB keep the upload going for more than two minutes, long enough to
  // ask for its progress.
  const size_t size = 8u << 20;
  std::ofstream(big) << std::string(size, 'x');
  SlowServer slow;
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto client = std::make_shared<Client>(slow.url(), "", "");
  // The same board goes to the tray run and to the panel's configuration. With two boards the
  // progress endpoint would know nothing of the drop.
  auto uploads = std::make_shared<UploadBoard>();
  auto run = std::make_shared<TrayRun>(client, uploads, quietActions());
  Panel panel(newLocalHandler(PanelConfig{client, key, "", run, std::make_shared<PanelKeyring>(), uploads}));
  test::FakeTray tray;

  std::thread user([&] {
    EXPECT_TRUE(tray.log.waitFor("item:\xE2\x9C\x95 Çıkış"));
    client->SetToken("tok", "demo", "admin");
    go_native_drop_add_path(big.c_str());
    go_native_drop_commit();
    for (int i = 0; i < 1000 && slow.received() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The id is there only while a drop is uploading, so it is read after the first bytes have
    // arrived and before the quit.
    const std::optional<std::string> id = run->lastNativeDrop().Upload;
    EXPECT_TRUE(id.has_value()) << "no drop is uploading";
    if (id) {
      // The panel was configured with this key, and requests to its api paths carry it in this
      // header.
      const test::Headers guard{{"X-Tray-Api-Key", key}};
      auto progress = test::httpRequest("GET", panel.url() + "api/upload-progress?id=" + *id, "", guard);
      EXPECT_EQ(progress.status, 200);
      const auto j = nlohmann::json::parse(progress.body, nullptr, false);
      // The fallbacks false, 0 and 0 differ from what is expected, so a field missing from the
      // answer fails the test.
      EXPECT_EQ(j.value("running", false), true) << progress.body;
      EXPECT_EQ(j.value("files", 0), 1) << progress.body;
      EXPECT_EQ(j.value("total", std::int64_t{0}), static_cast<std::int64_t>(size)) << progress.body;
    }
    quitThroughTheMenu(tray);
  });
  run->run(tray, panel.url(), panel.server);
  user.join();
}

// A login or logout on the page shows in the tooltip at once, not at the
// next periodic check (30 s away here).
TEST(TrayRunSession, LoginAndLogoutFromThePageReachTheTooltipAtOnce) {
  test::drainMainContext();
  test::StandIn standin;
  ASSERT_TRUE(standin.ok());
  test::ScratchDir home("qf-tray-home-");
  // Set before the client and the panel exist, so that whatever a login keeps under HOME goes to
  // the scratch directory.
  test::ScopedEnv homeVar("HOME", home.path().string());
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto client = std::make_shared<Client>(standin.baseURL(), "", "");
  auto run = std::make_shared<TrayRun>(client, std::make_shared<UploadBoard>(), quietActions());
  // Passing the run as the panel's desktop is what lets a login on the page reach the tray.
  Panel panel(newLocalHandler(PanelConfig{client, key, "", run}));
  test::FakeTray tray;

  std::thread user([&] {
    // The login waits for the first tooltip, so that the three texts come in the fixed order
    // compared at the end.
    EXPECT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox"));
    const test::Headers guard{{"X-Tray-Api-Key", key}};
    auto in = test::httpRequest("POST", panel.url() + "api/login", R"({"username":"demo","password":"demo"})", guard);
    EXPECT_EQ(in.status, 200) << in.body;
    // Three seconds are far less than the 30 s of the periodic check, so that check cannot be what
    // changed the tooltip.
    EXPECT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox · Bağlı (Doğrulandı)", 1, 3s));
    EXPECT_EQ(test::httpRequest("POST", panel.url() + "api/logout", "", guard).status, 200);
    EXPECT_TRUE(tray.tooltips.waitFor("Quillfen Toolbox · Kimlik doğrulanmadı", 1, 3s));
    quitThroughTheMenu(tray);
  });
  run->run(tray, panel.url(), panel.server);
  user.join();
  // Exactly three entries: neither the login nor the logout may set its tooltip twice.
  EXPECT_EQ(tray.tooltips.all(), (std::vector<std::string>{"Quillfen Toolbox", "Quillfen Toolbox · Bağlı (Doğrulandı)",
                                                            "Quillfen Toolbox · Kimlik doğrulanmadı"}));
}

}  // namespace
}  // namespace qf
