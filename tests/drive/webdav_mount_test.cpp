#include "drive/webdav_mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <sstream>

#include "drive/fake_programs.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJl";

using Call = std::vector<std::string>;

// Fake rclone, gio and fusermount first and alone on PATH, HOME in a scratch folder.
class WebDAVMountTest : public ::testing::Test {
 protected:
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }

  Error mount(const std::string& serverURL) {
    StderrCapture capture(tmp.path() / "stderr.log");
    Error err = mountWebDAV(Context::background(), serverURL, "ada", kToken);
    log = capture.text();
    return err;
  }

  // A program that saves its environment and prints the cookie header, as
  // an rclone that ends without mounting.
  void addRclone(int status) {
    bin.add("rclone", status,
            "/bin/cat /proc/$$/environ > '" + (tmp.path() / "rclone.env").string() +
                "'; echo \"rclone says: $RCLONE_HEADER\"");
  }

  // The variables the fake rclone was started with.
  std::map<std::string, std::string> rcloneEnv() {
    std::map<std::string, std::string> out;
    std::string all = readFile(tmp.path() / "rclone.env");
    for (size_t pos = 0; pos < all.size();) {
      size_t end = all.find('\0', pos);
      std::string var = all.substr(pos, end - pos);
      auto eq = var.find('=');
      if (eq != std::string::npos) out[var.substr(0, eq)] = var.substr(eq + 1);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }

  // The calls of one program, in order.
  std::vector<Call> callsOf(const std::string& program) {
    std::vector<Call> out;
    for (auto& c : bin.calls())
      if (c[0] == program) out.push_back(c);
    return out;
  }

  // gio without rclone: "gio mount -u" succeeds, "gio mount URL" runs `mountBody` and exits with `status`.
  void rcloneAbsentGioMounting(int status, const std::string& mountBody) {
    bin.add("gio", 0, "[ \"$2\" = -u ] && exit 0\n" + mountBody + "\nexit " + std::to_string(status));
  }

  void expectTokenNotInArguments() {
    for (const auto& call : bin.calls())
      for (const auto& arg : call) EXPECT_EQ(arg.find(kToken), std::string::npos) << arg;
  }

  size_t logPos(const std::string& text) { return log.find(text); }

  ScratchDir tmp;
  FakeBin bin{tmp.path() / "bin"};
  fs::path home = tmp.path() / "home";
  std::string mountDir = (home / "QuillfenCloud").string();
  ScopedEnv path{"PATH", bin.dir().string()};
  ScopedEnv homeEnv{"HOME", home.string()};
  std::string log;
  mode_t oldUmask_ = 0;
};

// rclone in the background with the remote, the cookie and the remote
// control's credentials in its environment only; one that ends without
// mounting is a failure, logged with its output (the token hidden), and gio
// takes over.
TEST_F(WebDAVMountTest, RcloneGetsItsRemoteThroughTheEnvironmentAndItsFailureFallsBackToGio) {
  addRclone(3);
  bin.add("gio", 0);
  bin.add("fusermount", 0);

  Error err = mount("https://files.example.test:8443/base");
  ASSERT_FALSE(err) << err.text();

  auto rcloneCalls = callsOf("rclone");
  ASSERT_EQ(rcloneCalls.size(), 1u);
  const Call& call = rcloneCalls[0];
  ASSERT_EQ(call.size(), 29u) << "program + 28 arguments";
  std::string remote = call[2];
  ASSERT_EQ(remote.size(), 25u) << remote;
  EXPECT_EQ(remote.rfind("quillfen", 0), 0u);
  EXPECT_EQ(remote.back(), ':');
  Call expectedStart = {"rclone", "mount", remote, mountDir, "--vfs-cache-mode", "full", "--vfs-write-back", "1s",
                        "--exclude", ".Trash**", "--exclude", ".Trash-*", "--exclude", ".DS_Store", "--exclude",
                        ".hidden", "--exclude", ".directory", "--exclude", "desktop.ini", "--exclude", "Thumbs.db",
                        "--exclude", ".sys**", "--exclude", ".storages**", "--rc", "--rc-addr"};
  EXPECT_EQ(Call(call.begin(), call.end() - 1), expectedStart);
  EXPECT_EQ(call.back().rfind("127.0.0.1:", 0), 0u) << call.back();
  expectTokenNotInArguments();

  auto env = rcloneEnv();
  std::string prefix = "RCLONE_CONFIG_";
  for (char c : remote.substr(0, remote.size() - 1)) prefix += static_cast<char>(std::toupper(c));
  EXPECT_EQ(env[prefix + "_TYPE"], "webdav");
  EXPECT_EQ(env[prefix + "_URL"], "https://files.example.test:8443/base/");
  EXPECT_EQ(env["RCLONE_HEADER"], "Cookie: quillfen_token=" + kToken);
  EXPECT_EQ(env.count("RCLONE_WEBDAV_HEADERS"), 0u);
  const std::string rcUser = env["RCLONE_RC_USER"], rcPass = env["RCLONE_RC_PASS"];
  EXPECT_EQ(rcUser.size(), 32u);
  EXPECT_EQ(rcPass.size(), 32u);
  EXPECT_NE(rcUser, rcPass);
  for (const auto& arg : call) {
    EXPECT_EQ(arg.find(rcPass), std::string::npos) << arg;
    EXPECT_EQ(arg.find(rcUser), std::string::npos) << arg;
  }

  struct stat st {};
  ASSERT_EQ(::stat(mountDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto gioCalls = callsOf("gio");
  ASSERT_EQ(gioCalls.size(), 2u);
  EXPECT_EQ(gioCalls[0], (Call{"gio", "mount", "-u", "davs://files.example.test:8443/base/"}));
  EXPECT_EQ(gioCalls[1], (Call{"gio", "mount", "davs://files.example.test:8443/base/"}));
  EXPECT_EQ(bin.calls().back()[0], "gio") << "gio mount must come after rclone";

  // rclone's output is logged, but the token it echoes is not.
  auto failure = logPos("[fuse_mount] Rclone hatası: exit status 3 rclone says: Cookie: quillfen_token=***\n");
  auto fallback = logPos("[fuse_mount] İşletim sistemi doğal aracı kullanılarak WebDAV bağlanıyor...\n");
  EXPECT_NE(logPos("[fuse_mount] rclone bulundu. WebDAV JWT ile bağlanıyor...\n"), std::string::npos) << log;
  EXPECT_NE(failure, std::string::npos) << log;
  EXPECT_NE(fallback, std::string::npos) << log;
  EXPECT_LT(failure, fallback);
  EXPECT_EQ(logPos("başarıyla"), std::string::npos) << log;
  EXPECT_EQ(logPos(kToken), std::string::npos) << log;
}

// A token that rclone could not send as the one cookie value never reaches
// it: the log says why, without the token, and gio (which gets no
// credentials) takes over.
TEST_F(WebDAVMountTest, ATokenThatCannotTravelIsRefusedBeforeRclone) {
  addRclone(0);
  bin.add("gio", 0);
  const std::string badToken = "tok\r\nX-Injected: yes";
  StderrCapture capture(tmp.path() / "stderr.log");
  Error err = mountWebDAV(Context::background(), "http://127.0.0.1:8080", "ada", badToken);
  log = capture.text();
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(callsOf("rclone").empty());
  EXPECT_NE(logPos("[fuse_mount] Rclone hatası: oturum anahtarı denetim karakteri"), std::string::npos) << log;
  EXPECT_EQ(logPos("X-Injected"), std::string::npos) << log;
  EXPECT_NE(logPos("doğal aracı"), std::string::npos) << log;
}

TEST_F(WebDAVMountTest, OnlyGioMountsWithoutCredentials) {
  bin.add("gio", 0);

  Error err = mount("http://127.0.0.1:8080");
  ASSERT_FALSE(err) << err.text();

  auto gioCalls = callsOf("gio");
  ASSERT_EQ(gioCalls.size(), 2u);
  EXPECT_EQ(gioCalls[0], (Call{"gio", "mount", "-u", "dav://127.0.0.1:8080/"}));
  EXPECT_EQ(gioCalls[1], (Call{"gio", "mount", "dav://127.0.0.1:8080/"}));
  expectTokenNotInArguments();
  EXPECT_EQ(logPos("rclone"), std::string::npos) << log;
  EXPECT_NE(logPos("[fuse_mount] İşletim sistemi doğal aracı kullanılarak WebDAV bağlanıyor..."), std::string::npos);
}

// A gio that releases happily but refuses to mount, as it does for a share
// that wants a password it was not given.
TEST_F(WebDAVMountTest, GioRefusingTheMountIsAFailureWithItsOwnWords) {
  rcloneAbsentGioMounting(2, "echo 'gio: dav://127.0.0.1:8080/: Kimlik doğrulama gerekli' >&2");

  Error err = mount("http://127.0.0.1:8080");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "gio mount başarısız: exit status 2");
  EXPECT_NE(logPos("[fuse_mount] gio mount hatası: exit status 2 gio: dav://127.0.0.1:8080/: Kimlik doğrulama "
                   "gerekli\n"),
            std::string::npos)
      << log;
  EXPECT_LT(logPos("doğal aracı"), logPos("gio mount hatası")) << log;
  // A refusal leaves nothing to release.
  EXPECT_EQ(callsOf("gio").back(), (Call{"gio", "mount", "dav://127.0.0.1:8080/"}));
}

TEST_F(WebDAVMountTest, GioThatHangsIsKilledAndItsMountReleased) {
  auto pids = tmp.path() / "gio.pids";
  // Hangs in a child of its own, as a gio waiting on a silent gvfs would.
  rcloneAbsentGioMounting(0, "/bin/sleep 30 & echo \"$$ $!\" > '" + pids.string() + "'; echo bekleniyor; wait");

  StderrCapture capture(tmp.path() / "stderr.log");
  auto start = std::chrono::steady_clock::now();
  Error err = mountWithGio(Context::background(), "https://files.example.test", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  log = capture.text();

  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "gio mount başarısız: killed: operation timed out");
  EXPECT_LT(took, 5s);
  EXPECT_NE(logPos("[fuse_mount] gio mount hatası: killed: operation timed out "
                   "bekleniyor\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(bin.calls(), (std::vector<Call>{{"gio", "mount", "davs://files.example.test/"},
                                            {"gio", "mount", "-u", "davs://files.example.test/"}}));

  pid_t gio = 0, sleeper = 0;
  std::istringstream(readFile(pids)) >> gio >> sleeper;
  ASSERT_GT(gio, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(waitUntil([&] { return !processRunning(gio) && !processRunning(sleeper); }, 5s))
      << "gio or its child outlived it";
  EXPECT_TRUE(zombieChildren().empty());
}

// A quit while the mount waits for its program: whichever program it is,
// the wait ends at once, the program is gone, and nothing falls back to gio
// or is left half mounted.
TEST_F(WebDAVMountTest, AQuitEndsAMountThatWaitsForItsProgram) {
  struct Case {
    const char* name;
    bool rclone;  // else gio alone
  };
  for (const Case c : {Case{"rclone", true}, Case{"gio", false}}) {
    ScratchDir run;
    FakeBin programs(run.path() / "bin");
    ScopedEnv path("PATH", programs.dir().string());
    auto pids = run.path() / "pids";
    const std::string hang = "/bin/sleep 30 & echo \"$$ $!\" > '" + pids.string() + "'; wait";
    if (c.rclone) programs.add("rclone", 0, hang);
    programs.add("gio", 0, c.rclone ? "" : "[ \"$2\" = -u ] && exit 0\n" + hang);
    programs.add("fusermount", 0);

    Context quit = Context::background().withCancel();
    std::thread quitter([&] {
      while (!std::filesystem::exists(pids)) std::this_thread::sleep_for(10ms);
      quit.cancel();
    });
    StderrCapture capture(run.path() / "stderr.log");
    auto start = std::chrono::steady_clock::now();
    Error err = mountWebDAV(quit, "http://127.0.0.1:8080", "ada", kToken);
    auto took = std::chrono::steady_clock::now() - start;
    quitter.join();

    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.kind(), ErrorKind::Canceled) << c.name << ": " << err.text();
    EXPECT_LT(took, 8s) << c.name;  // the waits it cut short are 60 s and 30 s
    pid_t program = 0, sleeper = 0;
    std::istringstream(readFile(pids)) >> program >> sleeper;
    ASSERT_GT(program, 0) << c.name;
    EXPECT_TRUE(waitUntil([&] { return !processRunning(program) && !processRunning(sleeper); }, 5s))
        << c.name << ": the program outlived the quit";
    EXPECT_TRUE(zombieChildren().empty()) << c.name;
    std::vector<Call> mounts;
    for (auto& call : programs.calls())
      if (call[0] == "gio" && call[2] != "-u") mounts.push_back(call);
    // gio is tried only when it is the program that was waited for.
    EXPECT_EQ(mounts.size(), c.rclone ? 0u : 1u) << c.name;
    // A gio given up on is told to release what it may still complete.
    if (!c.rclone) {
      EXPECT_EQ(programs.calls().back(), (Call{"gio", "mount", "-u", "dav://127.0.0.1:8080/"}));
    }
  }
}

TEST_F(WebDAVMountTest, NeitherProgramIsAnError) {
  Error err = mount("http://127.0.0.1:8080");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Linux'ta bağlama için rclone veya gio bulunamadı");
  EXPECT_NE(logPos("doğal aracı"), std::string::npos) << log;

  // rclone failing with no gio to fall back on ends the same way.
  addRclone(1);
  err = mount("http://127.0.0.1:8080");
  EXPECT_EQ(err.text(), "Linux'ta bağlama için rclone veya gio bulunamadı");
}

TEST_F(WebDAVMountTest, GioThatCannotStartIsWrapped) {
  writeFile(bin.dir() / "gio", "#!/nonexistent/interpreter\n", 0755);
  Error err = mount("http://127.0.0.1:8080");
  ASSERT_TRUE(err);
  const std::string prefix = "gio mount başlatılamadı: ";
  EXPECT_EQ(err.text().rfind(prefix, 0), 0u) << err.text();
  EXPECT_GT(err.text().size(), prefix.size()) << "the cause is missing";
}

TEST_F(WebDAVMountTest, FolderThatCannotBeCreatedIsLeftToTheMounter) {
  writeFile(home, "a file where the home folder should be");
  addRclone(1);
  bin.add("gio", 0);
  Error err = mount("http://127.0.0.1:8080");
  EXPECT_FALSE(err) << err.text();
  ASSERT_FALSE(callsOf("rclone").empty());
  EXPECT_EQ(callsOf("rclone")[0][3], mountDir);
}

TEST_F(WebDAVMountTest, UnmountRunsBothCommandsInOrderAndReportsNothing) {
  bin.add("fusermount", 1, "echo 'fusermount: entry not found' >&2");
  bin.add("gio", 2, "echo 'gio: not mounted' >&2");

  StderrCapture capture(tmp.path() / "stderr.log");
  unmountWebDAV("https://files.example.test");
  std::string out = capture.text();

  std::vector<Call> expected = {
      {"fusermount", "-u", "-z", mountDir},
      {"gio", "mount", "-u", "davs://files.example.test/"},
  };
  EXPECT_EQ(bin.calls(), expected);
  EXPECT_EQ(out, "");
}

TEST_F(WebDAVMountTest, UnmountWithoutThePrograms) {
  StderrCapture capture(tmp.path() / "stderr.log");
  unmountWebDAV("http://127.0.0.1:8080");
  EXPECT_EQ(capture.text(), "");
}

TEST_F(WebDAVMountTest, WithoutHomeTheFolderIsRelative) {
  addRclone(1);
  bin.add("gio", 0);
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  Error err;
  {
    ScopedEnv noHome("HOME", std::nullopt);
    err = mount("http://127.0.0.1:8080");
  }
  bool created = fs::is_directory(tmp.path() / "QuillfenCloud");
  fs::current_path(cwd);

  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(created);
  EXPECT_EQ(callsOf("rclone").at(0).at(3), "QuillfenCloud");
}

TEST(MountDir, FollowsHome) {
  struct Case {
    std::optional<std::string> home;
    std::string dir;
  };
  const Case cases[] = {
      {"/home/ada", "/home/ada/QuillfenCloud"},
      {"/home/ada/", "/home/ada/QuillfenCloud"},
      {"/home//ada/./x/..", "/home/ada/QuillfenCloud"},
      {"relative/home", "relative/home/QuillfenCloud"},
      {"", "QuillfenCloud"},
      {std::nullopt, "QuillfenCloud"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(getMountDir(), c.dir) << c.home.value_or("(unset)");
  }
}

TEST(GioURL, SwapsTheSchemeAndAddsOneSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080", "dav://127.0.0.1:8080/"},
      {"https://files.example.test", "davs://files.example.test/"},
      {"https://files.example.test:8443/sub/dir", "davs://files.example.test:8443/sub/dir/"},
      {"http://[::1]:9000/a", "dav://[::1]:9000/a/"},
  };
  for (const auto& [server, gio] : cases) EXPECT_EQ(gioWebDAVURL(server), gio) << server;
}

}  // namespace
}  // namespace qf::test
