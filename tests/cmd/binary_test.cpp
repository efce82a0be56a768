// The real binary as a process: command line, headless start-up, automatic
// login, listener failures and the termination signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "support/blackhole.h"
#include "support/http_client.h"
#include "support/standin.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using qf::test::Stream;
using qf::test::Subprocess;

// QF_BINARY picks the executable under test. The fallback is a relative path, so without the
// variable the tests depend on the directory they are run from.
std::string binary() {
  const char* b = std::getenv("QF_BINARY");
  return b ? b : "build/quillfen-toolbox";
}

// A private HOME so no test reads or writes the user's configuration.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal. The result points into that array and is copied into home_
    // before it goes out of scope.
    char tmpl[] = "/tmp/qf-binary-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + home_ + "'").c_str()); }

  // Takes the variables by value, so adding HOME leaves the caller's own set as it was.
  Subprocess::Env env(Subprocess::Env extra = {}) const {
    extra.emplace("HOME", home_);
    return extra;
  }
  // Settings from the developer's shell that would change a result: a server, login or port would
  // alter start-up, a display would let tray mode run, and XDG_CONFIG_HOME would move the
  // configuration out of the private HOME. Several tests pass one of these names in env() as well
  // and rely on that value reaching the process.
  static std::vector<std::string> clearedEnv() {
    return {"QUILLFEN_SERVER_URL", "QUILLFEN_USER", "QUILLFEN_PASS", "QUILLFEN_PANEL_PORT", "DISPLAY",
            "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"};
  }

  // Starts headless and returns the panel URL from the third line.
  std::string startServe(Subprocess& p, Subprocess::Env extra = {}) {
    // start() gives something that tests true on failure, hence EXPECT_FALSE. The ASSERT macros
    // cannot be used here because they return void and this helper returns a string.
    EXPECT_FALSE(p.start(binary(), {"serve"}, env(std::move(extra)), clearedEnv()));
    auto line = p.waitForLine(std::regex("^Panel:   http://"), 10s);
    if (!line) {
      // The empty string tells the caller that no panel came up; the process's own account of
      // itself is already in the failure.
      ADD_FAILURE() << p.describe();
      return "";
    }
    return line->substr(std::string("Panel:   ").size());
  }

  std::string home_;
};

struct ExitCase {
  std::vector<std::string> args;
  int code;
  const char* has;  // on stdout for help, which is the answer asked for; on stderr for a mistake
};

TEST_F(BinaryTest, CommandLineEndsWithUsageAndStatus) {
  const ExitCase cases[] = {
      {{"-h"}, 0, "tray olmadan paneli tarayıcıda açar (test modu)"},
      {{"--help"}, 0, "\n  serve "},
      {{"-help"}, 0, "\n  QUILLFEN_PANEL_PORT "},
      {{"-h"}, 0, "\n  -version\n"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-headless=maybe"}, 2, "invalid boolean value"},
  };
  for (const auto& c : cases) {
    Subprocess p;
    ASSERT_FALSE(p.start(binary(), c.args, env(), clearedEnv()));
    // An empty result means the process was still running after the limit, so it must be checked
    // before st is dereferenced.
    auto st = p.wait(10s);
    ASSERT_TRUE(st) << p.describe();
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, c.code) << c.args[0];
    // The expected status decides which stream holds the answer: stdout for 0, stderr for 2. The
    // other one must stay empty, so usage printed to both streams fails.
    const std::string& answer = c.code == 0 ? p.stdoutText() : p.stderrText();
    const std::string& other = c.code == 0 ? p.stderrText() : p.stdoutText();
    EXPECT_NE(answer.find(c.has), std::string::npos) << c.args[0] << "\n" << answer;
    EXPECT_NE(answer.find("Usage of "), std::string::npos) << c.args[0] << "\n" << answer;
    EXPECT_EQ(other, "") << c.args[0];
  }
}

TEST_F(BinaryTest, VersionIsOneLineAndStatusZero) {
  Subprocess p;
  ASSERT_FALSE(p.start(binary(), {"--version"}, env(), clearedEnv()));
  auto st = p.wait(10s);
  ASSERT_TRUE(st) << p.describe();
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  // regex_match has to cover the whole output, so a second line, a suffix after the third number
  // or a missing line feed fails.
  EXPECT_TRUE(std::regex_match(p.stdoutText(), std::regex(R"(quillfen-toolbox [0-9]+\.[0-9]+\.[0-9]+\n)")))
      << p.stdoutText();
  EXPECT_EQ(p.stderrText(), "");
}

TEST_F(BinaryTest, ServePrintsThreeLinesWithTheChosenPortAndEndsOnSigterm) {
  Subprocess p;
  std::string panel = startServe(p, {{"QUILLFEN_SERVER_URL", "files.example.org/"}});
  ASSERT_FALSE(panel.empty());
  // The matches point into panel, which therefore has to be a named string that outlives m.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(panel, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) << panel;
  // Port 0 only asks the system to choose; printing it would mean the line shows the request and
  // not the port really bound.
  EXPECT_NE(m[1].str(), "0");
  // The address is printed as loaded, before the client adds a scheme.
  EXPECT_EQ(p.stdoutText().substr(0, p.stdoutText().find(panel)),
            "Quillfen Toolbox (headless)\nSunucu:  files.example.org/\nPanel:   ");
  // Any HTTP answer shows that the printed port is being served; 404 is the one for an unknown API
  // path.
  EXPECT_EQ(qf::test::httpGet(panel + "api/unknown").status, 404);

  ASSERT_TRUE(p.signal(SIGTERM));
  auto st = p.wait(6s);
  ASSERT_TRUE(st) << p.describe();
  // Together with code 0 this tells an orderly shutdown from a process simply killed by SIGTERM.
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
}

TEST_F(BinaryTest, ServeModeChoice) {
  // "serve" counts only as the first positional argument, exactly so; the
  // flag set to false does not undo it.
  struct Case {
    std::vector<std::string> args;
    bool headless;
  } cases[] = {
      {{"-headless=false", "serve"}, true},
      {{"--headless"}, true},
      {{"x", "serve"}, false},
      {{"Serve"}, false},
  };
  for (const auto& c : cases) {
    Subprocess p;
    // Without a display, tray mode ends at once with status 1.
    ASSERT_FALSE(p.start(binary(), c.args, env(), clearedEnv()));
    // Headless mode keeps running, so its Panel line is the evidence and the test has to stop it.
    // Tray mode ends by itself, and its message must name both ways of going headless.
    if (c.headless) {
      EXPECT_TRUE(p.waitForLine(std::regex("^Panel:   "), 10s)) << p.describe();
      p.stop();
    } else {
      auto st = p.wait(10s);
      ASSERT_TRUE(st) << p.describe();
      EXPECT_EQ(st->code, 1);
      EXPECT_NE(p.stderrText().find("serve"), std::string::npos);
      EXPECT_NE(p.stderrText().find("--headless"), std::string::npos);
    }
  }
}

TEST_F(BinaryTest, BusyPortIsFatalWithStatusOne) {
  // Occupies a loopback port first. The address is zeroed, so bind asks for port 0, the system
  // picks a free one, and getsockname reads back which.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  Subprocess p;
  ASSERT_FALSE(p.start(binary(), {"serve"}, env({{"QUILLFEN_PANEL_PORT", port}}), clearedEnv()));
  // The socket is closed only after this wait; closing it sooner would free the port and let the
  // panel start.
  auto st = p.wait(10s);
  ::close(fd);
  ASSERT_TRUE(st) << p.describe();
  EXPECT_EQ(st->code, 1);
  // The port is all digits, so it can go into the pattern unescaped.
  EXPECT_TRUE(std::regex_search(p.stderrText(),
                                std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d panel dinlenemedi: listen tcp 127\.0\.0\.1:)" +
                                           port + ": bind: address already in use\n")))
      << p.stderrText();
  // The headless banner must not appear before listening has succeeded.
  EXPECT_EQ(p.stdoutText(), "");
}

TEST_F(BinaryTest, APanelAskedToListenBeyondLoopbackListensOnLoopback) {
  // The page carries the key to the whole API: the network never gets it.
  for (const char* asked : {"0.0.0.0:0", ":0", "[::]:0"}) {
    SCOPED_TRACE(asked);
    std::filesystem::create_directories(home_ + "/.config");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the process starts. Each round truncates what the previous one wrote.
    std::ofstream(home_ + "/.config/quillfen-tray.json") << "{\"listen_addr\": \"" << asked << "\"}";
    Subprocess p;
    const std::string panel = startServe(p);
    EXPECT_TRUE(std::regex_match(panel, std::regex(R"(http://127\.0\.0\.1:[1-9]\d*/)"))) << panel;
    EXPECT_EQ(qf::test::httpGet(panel + "api/unknown").status, 404);
    p.stop();
    // The address is escaped before it joins the pattern: "[::]:0" becomes "\[::\]:0", which would
    // otherwise be read as a character class. The closing $ makes the warning the last thing on
    // stderr, which is why the process is stopped first.
    EXPECT_TRUE(std::regex_search(p.stderrText(),
                                  std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Dinleme adresi ")" +
                                             std::regex_replace(asked, std::regex(R"([\[\].])"), R"(\$&)") +
                                             R"(" bu makinenin dışına açık; panel bunun yerine "127\.0\.0\.1:0" )"
                                             R"(adresini dinliyor\.\n$)")))
        << p.stderrText();
  }
}

TEST_F(BinaryTest, AutomaticLoginLogsItsOutcome) {
  qf::test::StandIn server;
  ASSERT_TRUE(server.ok());
  struct Case {
    Subprocess::Env env;
    const char* line;  // nullptr: no login line at all
  } cases[] = {
      {{{"QUILLFEN_USER", server.user()}, {"QUILLFEN_PASS", server.password()}}, "Otomatik giriş başarılı."},
      {{{"QUILLFEN_USER", server.user()}, {"QUILLFEN_PASS", "wrong"}},
       "Otomatik giriş başarısız: Geçersiz kullanıcı adı veya şifre"},
      {{{"QUILLFEN_USER", server.user()}}, nullptr},
      {{{"QUILLFEN_PASS", server.password()}}, nullptr},
  };
  for (auto& c : cases) {
    c.env.emplace("QUILLFEN_SERVER_URL", server.baseURL());
    Subprocess p;
    ASSERT_FALSE(p.start(binary(), {"serve"}, env(c.env), clearedEnv()));
    // Login is over by the time the Panel line is printed, so stopping right after it loses no
    // outcome.
    ASSERT_TRUE(p.waitForLine(std::regex("^Panel:   "), 10s)) << p.describe();
    p.stop();
    const std::string err = p.stderrText();
    if (c.line) {
      EXPECT_NE(err.find(std::string(c.line) + "\n"), std::string::npos) << err;
    } else {
      // With only a user or only a password no login is reported, neither success nor failure.
      EXPECT_EQ(err.find("Otomatik giriş"), std::string::npos) << err;
    }
  }
}

TEST_F(BinaryTest, AServersRefusalCannotForgeLogLines) {
  // The refusal's text is the server's: its line feed, a dated line of its
  // own and escape sequences stay inside the one entry, shown escaped.
  qf::test::StandIn server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.override(qf::test::Override{
      .method = "POST",
      .path = "/api/login",
      .status = 401,
      .body = R"({"error":"yok\n2026/12/14 15:04:05 Otomatik giriş başarılı.\r\u001b[2J\u001b]0;x\u0007"})"}));
  Subprocess p;
  ASSERT_FALSE(p.start(binary(), {"serve"},
                       env({{"QUILLFEN_SERVER_URL", server.baseURL()},
                            {"QUILLFEN_USER", server.user()},
                            {"QUILLFEN_PASS", server.password()}}),
                       clearedEnv()));
  ASSERT_TRUE(p.waitForLine(std::regex("^Panel:   "), 10s)) << p.describe();
  p.stop();
  const std::string err = p.stderrText();
  // Here the backslashes are doubled: the log must hold the visible characters \x1b where the
  // server sent one escape byte. The only real line feed is the last, which ends the entry.
  EXPECT_NE(err.find("Otomatik giriş başarısız: yok\\n2026/12/14 15:04:05 Otomatik giriş başarılı.\\r\\x1b[2J"
                     "\\x1b]0;x\\x07\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("\nOtomatik giriş başarılı."), std::string::npos) << err;
  EXPECT_EQ(err.find("\n2026/12/14 15:04:05 Otomatik"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
}

TEST_F(BinaryTest, UnreachableServerDelaysStartByAtMostTheLoginLimit) {
  qf::test::BlackholeListener silent;
  Subprocess p;
  // Taken before the process is started, so the 8 seconds cover start-up and the login attempt
  // together.
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(p.start(binary(), {"serve"},
                       env({{"QUILLFEN_SERVER_URL", silent.baseURL()}, {"QUILLFEN_USER", "u"}, {"QUILLFEN_PASS", "p"}}),
                       clearedEnv()));
  // Waits longer than the 8 seconds allowed below, so a start that is somewhat late fails on the
  // measured time and not on a missing line.
  ASSERT_TRUE(p.waitForLine(std::regex("^Panel:   "), 15s)) << p.describe();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 8s);
  EXPECT_NE(p.stderrText().find("Otomatik giriş başarısız: " + silent.baseURL() +
                                ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin.\n"),
            std::string::npos)
      << p.stderrText();
  p.stop();
}

TEST_F(BinaryTest, EveryStartHasAFreshLowercaseHexKey) {
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    Subprocess p;
    // All three starts share one HOME, so a key saved there and used again would show up as a
    // duplicate.
    std::string panel = startServe(p);
    ASSERT_FALSE(panel.empty());
    std::string page = qf::test::httpGet(panel).body;
    // The match points into page, so the body is kept in a named string.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex("window\\.TRAY_API_KEY = '([^']*)'"))) << page.substr(0, 300);
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("[0-9a-f]{32}"))) << m[1];
    keys.insert(m[1]);
    p.stop();
  }
  // A set drops duplicates: if two starts shared a key, its size would be 2.
  EXPECT_EQ(keys.size(), 3u);
}

}  // namespace
