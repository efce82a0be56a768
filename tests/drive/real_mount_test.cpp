// The real programs against an nginx WebDAV share: rclone mounts it over FUSE
// with the session token as a cookie and unmountWebDAV releases the mount
// once rclone has sent what was written into it, or leaves what it could not
// send to the next mount; gio, which gets no credentials, mounts an open share
// and is refused by one that wants the cookie, and the mount's outcome is
// what gio reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "base/process.h"
#include "drive/fake_programs.h"
#include "drive/mount_table.h"
#include "drive/webdav_mount.h"
#include "support/blackhole.h"
#include "support/http_client.h"
#include "support/subprocess.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJl";

// nginx serving `root` over WebDAV on 127.0.0.1:port; with `cookieOnly`,
// only to requests that carry the cookie quillfen_token=kToken.
std::string nginxConfig(const fs::path& prefix, const fs::path& root, int port, bool cookieOnly) {
  std::string p = prefix.string();
  return "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
         "user root;\nworker_processes 1;\n"
         "pid " + p + "/nginx.pid;\nerror_log " + p + "/error.log;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         // What rclone sent, header by header, for the tests of the cookie.
         "  log_format headers '$request_method $uri injected=[$http_x_injected] "
         "authorization=[$http_authorization] cookie=[$http_cookie]';\n"
         "  access_log " + p + "/access.log headers;\n"
         "  client_body_temp_path " + p + "/client_body;\n  proxy_temp_path " + p + "/proxy;\n"
         "  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p + "/uwsgi;\n"
         "  scgi_temp_path " + p + "/scgi;\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    root " + root.string() + ";\n"
         "    location / {\n"
         + (cookieOnly ? "      if ($cookie_quillfen_token != \"" + kToken + "\") { return 401; }\n" : "") +
         "      client_max_body_size 0;\n"
         "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
         "      dav_ext_methods PROPFIND OPTIONS;\n"
         "      create_full_put_path on;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// rclone background processes serving `dir` (started by this test).
std::vector<pid_t> rcloneDaemonsFor(const std::string& dir) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    if (cmdline.find("rclone") != std::string::npos && cmdline.find(std::string(1, '\0') + dir + '\0') != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

// Releases whatever a failed run left mounted before the scratch folder goes.
struct MountCleanup {
  std::string dir;
  ~MountCleanup() {
    if (isMountPoint(dir)) runAndWait(Context::background(), {"fusermount", "-u", "-z", dir});
    waitUntil([&] { return rcloneDaemonsFor(dir).empty(); }, 5s);
    for (pid_t pid : rcloneDaemonsFor(dir)) ::kill(pid, SIGKILL);
  }
};

// nginx in the foreground with a share of two files in a scratch folder.
class Share {
 public:
  explicit Share(const fs::path& dir, bool cookieOnly) : prefix_(dir / "nginx") {
    fs::path www = dir / "www";
    fs::create_directories(www / "Belgeler");
    fs::create_directories(prefix_);
    writeFile(www / "merhaba.txt", "Merhaba dünya\n");
    writeFile(www / "Belgeler" / "not.txt", "iç içe\n");
    port_ = closedPort();
    writeFile(prefix_ / "nginx.conf", nginxConfig(prefix_, www, port_, cookieOnly));
    start();
  }

  // Stops nginx: the port refuses connections until start().
  void stop() { nginx_->stop(); }
  void start() {
    // nginx lives in an sbin folder that a user's PATH may lack.
    std::string program = findProgram("nginx").empty() ? "/usr/sbin/nginx" : "nginx";
    nginx_ = std::make_unique<Subprocess>();
    startError_ = nginx_->start(program, {"-p", prefix_.string() + "/", "-c", (prefix_ / "nginx.conf").string(), "-g",
                                         "daemon off;"});
  }

  // Empty when nginx answers; else why not.
  std::string problem() {
    if (startError_) return startError_.text();
    if (port_ <= 0) return "no free port";
    if (!waitUntil([&] { return httpGet(url() + "/").status != 0 || !nginx_->running(); }) || !nginx_->running())
      return nginx_->describe();
    return "";
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string gioURL() const { return "dav://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string errorLog() const { return readFile(prefix_ / "error.log"); }
  std::string accessLog() const { return readFile(prefix_ / "access.log"); }
  fs::path file(const std::string& name) const { return prefix_.parent_path() / "www" / name; }

 private:
  fs::path prefix_;
  int port_ = 0;
  std::unique_ptr<Subprocess> nginx_;
  Error startError_;
};

TEST(RcloneMount, MountsRealShareWithCookieAndUnmounts) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "/dev/fuse is missing or not usable here, so no FUSE mount can be made";

  ScratchDir tmp;
  Share share(tmp.path(), true);
  ASSERT_EQ(share.problem(), "");
  std::string serverURL = share.url();
  fs::path home = tmp.path() / "home";

  // The share answers only with the cookie, so a listing through the mount
  // proves that rclone sent it.
  EXPECT_EQ(httpGet(serverURL + "/merhaba.txt").status, 401);
  auto withCookie = httpGet(serverURL + "/merhaba.txt", {{"Cookie", "quillfen_token=" + kToken}});
  EXPECT_EQ(withCookie.status, 200);
  EXPECT_EQ(withCookie.body, "Merhaba dünya\n");

  // Real rclone and fusermount; gio is a recorder so the mount cannot come from it.
  FakeBin bin(tmp.path() / "bin");
  bin.add("gio", 1);
  ScopedEnv path("PATH", bin.dir().string() + ":" + std::getenv("PATH"));
  ScopedEnv homeEnv("HOME", home.string());
  std::string mountDir = (home / "QuillfenCloud").string();
  MountCleanup cleanup{mountDir};

  Error err = mountWebDAV(Context::background(), serverURL, "ada", kToken);
  ASSERT_FALSE(err) << err.text() << "\nnginx: " << share.errorLog();
  EXPECT_TRUE(isMountPoint(mountDir));
  EXPECT_EQ(bin.calls(), (std::vector<std::vector<std::string>>{{"gio", "mount", "-u", share.gioURL()}}));

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(mountDir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  EXPECT_FALSE(ec) << "listing the mount: " << ec.message();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Belgeler", "merhaba.txt"}));
  EXPECT_EQ(readFile(fs::path(mountDir) / "merhaba.txt"), "Merhaba dünya\n");
  EXPECT_EQ(readFile(fs::path(mountDir) / "Belgeler" / "not.txt"), "iç içe\n");

  unmountWebDAV(serverURL);
  EXPECT_TRUE(waitUntil([&] { return !isMountPoint(mountDir); }, 5s)) << "still mounted after unmountWebDAV";
  EXPECT_TRUE(waitUntil([&] { return rcloneDaemonsFor(mountDir).empty(); }, 10s)) << "rclone kept running";
}

// A real rclone mount of an open share in a scratch HOME (rclone's cache
// lives there too), with fake gio and the real fusermount.
class RcloneDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "/dev/fuse is missing or not usable here, so no FUSE mount can be made";
    ASSERT_EQ(share.problem(), "");
    bin.add("gio", 1);
  }

  Error mount(const std::string& token) {
    StderrCapture capture(tmp.path() / "mount.log");
    Error err = mountWebDAV(Context::background(), share.url(), "ada", token);
    log += capture.text();
    return err;
  }

  void unmount(const DriveWait& wait = {}) {
    StderrCapture capture(tmp.path() / "unmount.log");
    unmountWebDAV(share.url(), wait);
    log += capture.text();
  }

  // 1.5 MB that no two runs share, written and closed in the mount as cp does.
  std::string writeIntoMount(const std::string& name) {
    std::string bytes(1'500'000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13 ^ ::getpid());
    writeFile(fs::path(mountDir) / name, bytes);
    return bytes;
  }

  ScratchDir tmp;
  Share share{tmp.path(), false};
  FakeBin bin{tmp.path() / "bin"};
  fs::path home = tmp.path() / "home";
  ScopedEnv path{"PATH", bin.dir().string() + ":" + std::getenv("PATH")};
  ScopedEnv homeEnv{"HOME", home.string()};
  std::string mountDir = (home / "QuillfenCloud").string();
  MountCleanup cleanup{mountDir};
  std::string log;
};

// rclone sends a closed file a moment after its last write; released
// before that, the file would stay in rclone's cache.
TEST_F(RcloneDriveTest, AFileClosedJustBeforeTheUnmountIsOnTheServer) {
  ASSERT_FALSE(mount(kToken)) << log;
  std::string bytes = writeIntoMount("rapor.bin");
  unmount();
  EXPECT_NE(log.find("[fuse_mount] 1 dosya sunucuya gönderiliyor..."), std::string::npos) << log;
  EXPECT_FALSE(isMountPoint(mountDir));
  EXPECT_TRUE(readFile(share.file("rapor.bin")) == bytes) << "the server's copy differs\n" << log;
  EXPECT_NE(log.find("[fuse_mount] Sanal sürücüdeki dosyalar sunucuya gönderildi."), std::string::npos) << log;
}

// The server goes away between the write and the release: the wait ends at
// once, the file stays in rclone's cache under a name that does not depend
// on the token, and the next mount of the same server and user sends it,
// though it logs in with another token.
TEST_F(RcloneDriveTest, WhatCouldNotBeSentGoesWithTheNextMount) {
  ASSERT_FALSE(mount(kToken)) << log;
  std::string bytes = writeIntoMount("bekleyen.bin");
  share.stop();
  DriveWait wait;
  wait.deadline = std::chrono::steady_clock::now() + 3s;
  long long announced = 0;
  wait.onWaiting = [&](long long pending) { announced = pending; };
  auto start = std::chrono::steady_clock::now();
  unmount(wait);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(announced, 1);
  EXPECT_LT(took, 8s) << "the release waited for a server that is gone";
  EXPECT_FALSE(isMountPoint(mountDir));
  EXPECT_FALSE(fs::exists(share.file("bekleyen.bin")));
  EXPECT_NE(log.find("[fuse_mount] 1 dosya sunucuya gönderilemedi ("), std::string::npos) << log;

  share.start();
  ASSERT_EQ(share.problem(), "");
  ASSERT_FALSE(mount(kToken + "-yeni")) << log;
  EXPECT_TRUE(waitUntil([&] { return readFile(share.file("bekleyen.bin")) == bytes; }, 15s))
      << "the file never reached the server\n" << log;
  unmount();
}

// rclone's header list splits at commas and refuses a lone double quote; the
// cookie goes as rclone's one extra header, so whatever the token holds,
// the server gets the cookie and nothing else.
TEST_F(RcloneDriveTest, ATokenWithACommaOrAQuoteSendsOnlyTheCookie) {
  const std::pair<std::string, std::string> cases[] = {
      {"tok,X-Injected,yes,Authorization,Basic Zm9vOmJhcg==",
       "cookie=[quillfen_token=tok,X-Injected,yes,Authorization,Basic Zm9vOmJhcg==]"},
      {"tok\"quoted\"", "cookie=[quillfen_token=tok\\x22quoted\\x22]"},
  };
  for (const auto& [token, cookie] : cases) {
    ASSERT_FALSE(mount(token)) << log;
    std::error_code ec;
    fs::directory_iterator(mountDir, ec);
    EXPECT_FALSE(ec) << ec.message();
    unmount();
    std::string access = share.accessLog();
    EXPECT_NE(access.find("PROPFIND / injected=[-] authorization=[-] " + cookie), std::string::npos) << access;
    EXPECT_EQ(access.find("injected=[yes"), std::string::npos) << access;
    EXPECT_EQ(access.find("authorization=[Basic"), std::string::npos) << access;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
}

// gio asks gvfs, over the session bus, to make the mount: a bus of its own
// for each test, in a scratch HOME and runtime folder, torn down with
// everything it activated. gvfs's FUSE view stays off, so nothing of it is
// left mounted in the scratch folder.
class GioMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (findProgram("gio").empty() || findProgram("dbus-daemon").empty())
      GTEST_SKIP() << "gio or dbus-daemon is not installed";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ASSERT_FALSE(bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"},
                           {{"HOME", home.string()},
                            {"XDG_RUNTIME_DIR", runtime.string()},
                            {"GVFS_DISABLE_FUSE", "1"}}));
    auto address = bus.waitForLine(std::regex("^unix:"), 10s);
    ASSERT_TRUE(address) << bus.describe();
    busEnv.emplace("DBUS_SESSION_BUS_ADDRESS", *address);
    // A failing rclone first on PATH, so that every mount goes on with gio.
    bin.add("rclone", 1);
    bin.add("fusermount", 0);
  }

  Error mount(const std::string& serverURL) {
    StderrCapture capture(tmp.path() / "stderr.log");
    Error err = mountWebDAV(Context::background(), serverURL, "ada", kToken);
    log = capture.text();
    return err;
  }

  // What gvfs has mounted, as gio lists it.
  std::string mounts() {
    RunReport run;
    runAndWait(Context::background().withTimeout(10s), {"gio", "mount", "-l"}, {}, &run);
    return run.output;
  }

  ScratchDir tmp;
  fs::path home = tmp.path() / "home", runtime = tmp.path() / "xdg";
  FakeBin bin{tmp.path() / "bin"};
  ScopedEnv path{"PATH", bin.dir().string() + ":/usr/bin:/bin"};
  ScopedEnv homeEnv{"HOME", home.string()};
  ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.string()};
  Subprocess bus;
  std::optional<ScopedEnv> busEnv;
  std::string log;
};

TEST_F(GioMountTest, AnOpenShareIsMountedAndReleased) {
  Share share(tmp.path(), false);
  ASSERT_EQ(share.problem(), "");

  Error err = mount(share.url());
  ASSERT_FALSE(err) << err.text() << "\n" << log;
  EXPECT_NE(mounts().find(share.gioURL()), std::string::npos) << mounts();
  EXPECT_EQ(log.find("gio mount hatası"), std::string::npos) << log;

  unmountWebDAV(share.url());
  EXPECT_TRUE(waitUntil([&] { return mounts().find(share.gioURL()) == std::string::npos; }, 5s)) << mounts();
}

TEST_F(GioMountTest, AShareThatWantsCredentialsIsAFailureWithGiosWords) {
  Share share(tmp.path(), true);
  ASSERT_EQ(share.problem(), "");

  Error err = mount(share.url());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("gio mount başarısız: exit status ", 0), 0u) << err.text();
  // gio names the share in its complaint.
  auto line = log.find("[fuse_mount] gio mount hatası: exit status ");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find(share.gioURL(), line), std::string::npos) << log;
  EXPECT_EQ(mounts().find(share.gioURL()), std::string::npos) << mounts();
}

}  // namespace
}  // namespace qf::test
