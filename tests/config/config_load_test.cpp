// Where the settings come from: defaults, the file under HOME, the
// environment, and which one wins.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "config_sandbox.h"

namespace qf {
namespace {

using test::ConfigSandbox;
using test::ScopedEnv;
using test::writeFile;

// Unset, empty and blank values all give the fallback. Only the ends are trimmed, so " a b " keeps
// its inner space, and Unicode spaces count as blanks too.
TEST(EnvOr, TrimsAndFallsBack) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // One literal is split after \xA0 because the "de" that follows are hex digits and would
  // otherwise be read as part of the escape.
  const Case cases[] = {
      {std::nullopt, "fb"},
      {"", "fb"},
      {" \t\n ", "fb"},
      {"\xC2\xA0\xE3\x80\x80", "fb"},  // no-break space, ideographic space
      {"  x  ", "x"},
      {"\xC2\xA0" "deger\xE3\x80\x80", "deger"},
      {" a b ", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QF_TEST_ENVOR", c.value);
    EXPECT_EQ(envOr("QF_TEST_ENVOR", "fb"), c.want);
  }
}

// An empty result means "not a usable port". One leading plus and any leading zeros are accepted
// and dropped, so "+0008080" gives port 8080; zero, a minus sign, spaces and digits of other
// scripts are refused. The upper limit is the largest signed 64-bit number: 9223372036854775807
// passes and the next one does not.
TEST(ListenAddrFromPort, ParsesLikeAStrictDecimalInteger) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"8080", "127.0.0.1:8080"},
      {"+8080", "127.0.0.1:8080"},
      {"0008080", "127.0.0.1:8080"},
      {"+0008080", "127.0.0.1:8080"},
      {"1", "127.0.0.1:1"},
      {"65536", "127.0.0.1:65536"},  // accepted here; the listener refuses it later
      {"9223372036854775807", "127.0.0.1:9223372036854775807"},
      {"9223372036854775808", ""},
      {"99999999999999999999999", ""},
      {"0", ""},
      {"+0", ""},
      {"-0", ""},
      {"-1", ""},
      {"", ""},
      {"+", ""},
      {"-", ""},
      {"++1", ""},
      {"+-1", ""},
      {"abc", ""},
      {" 8080", ""},
      {"8080 ", ""},
      {"80a", ""},
      {"1_000", ""},
      {"0x10", ""},
      {"1e3", ""},
      {"\xD9\xA1\xD9\xA2", ""},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(listenAddrFromPort(c.value), c.want);
  }
}

TEST(ConfigFilePath, FollowsHome) {
  struct Case {
    std::optional<std::string> home;
    const char* want;
  };
  // The path is tidied as text: "/home//ayse/./x/.." loses the double slash, the dot and the
  // "x/.." pair and becomes "/home/ayse". With HOME empty or unset the result is relative to the
  // current directory.
  const Case cases[] = {
      {"/home/ayse", "/home/ayse/.config/quillfen-tray.json"},
      {"/home/ayse/", "/home/ayse/.config/quillfen-tray.json"},
      {"/home//ayse/./x/..", "/home/ayse/.config/quillfen-tray.json"},
      {"/", "/.config/quillfen-tray.json"},
      {"rel/dir", "rel/dir/.config/quillfen-tray.json"},
      {"", ".config/quillfen-tray.json"},
      {std::nullopt, ".config/quillfen-tray.json"},
  };
  // An absolute value left over from the desktop session would take precedence over every HOME in
  // the table.
  ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>"));
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(configFilePath(), c.want);
  }
}

// An absolute XDG_CONFIG_HOME holds the file itself; a relative or empty one
// is no folder of settings, and HOME decides.
TEST(ConfigFilePath, AbsoluteXdgConfigHomeWins) {
  struct Case {
    std::optional<std::string> xdg;
    const char* want;
  };
  // "~/conf" counts as relative, since a tilde is expanded by a shell and not in an environment
  // variable's value. Absolute values are tidied just like HOME, and ".config" is not added to
  // them.
  const Case cases[] = {
      {"/srv/ayse/conf", "/srv/ayse/conf/quillfen-tray.json"},
      {"/srv/ayse/conf/", "/srv/ayse/conf/quillfen-tray.json"},
      {"/srv//ayse/./conf/x/..", "/srv/ayse/conf/quillfen-tray.json"},
      {"/", "/quillfen-tray.json"},
      {"conf", "/home/ayse/.config/quillfen-tray.json"},
      {"./conf", "/home/ayse/.config/quillfen-tray.json"},
      {"~/conf", "/home/ayse/.config/quillfen-tray.json"},
      {"", "/home/ayse/.config/quillfen-tray.json"},
      {std::nullopt, "/home/ayse/.config/quillfen-tray.json"},
  };
  // Fixed for the whole table, so that each row which falls back has one known answer.
  ScopedEnv home("HOME", "/home/ayse");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(configFilePath(), c.want);
  }
}

TEST(LoadConfig, DefaultsWithoutFileOrEnvironment) {
  // Has to exist before loadConfig runs, or the settings and variables of whoever runs the tests
  // would be picked up.
  ConfigSandbox box;
  Config cfg = loadConfig();
  EXPECT_EQ(cfg.ServerURL, "http://localhost:8080");
  EXPECT_EQ(cfg.ListenAddr, "127.0.0.1:0");
  EXPECT_FALSE(cfg.OpenBrowser);
  EXPECT_FALSE(cfg.Headless);
  // The joined text is empty only if all four members are.
  EXPECT_EQ(cfg.Token + cfg.Username + cfg.Password + cfg.Role, "");
}

// One row: the file's bytes (nullopt: no file) and the environment, and the
// record that results.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;
  // Unset and empty are different inputs here: nullopt clears the variable, while "" sets it to
  // nothing.
  std::optional<std::string> url, user, pass, port;
  std::string wantURL, wantListen;
  // These defaults let a row stop after the two addresses when it expects no flags and no
  // credentials.
  bool wantOpen = false, wantHeadless = false;
  std::string wantUser = "", wantPass = "";
};

TEST(LoadConfig, MergesDefaultsFileAndEnvironment) {
  const std::string full =
      R"({"server_url":"http://file:1","listen_addr":"127.0.0.1:7000","open_browser":true,"headless":true})";
  const std::string onlyURL = R"({"server_url":"http://file:1"})";
  // The layers are defaults, then the file, then the environment. The address has a special case:
  // an empty variable leaves the file's value, but one of blanks only counts as set and, once
  // trimmed, yields the default. The port is not trimmed, so " 900" is ignored while "+0900"
  // becomes 900. The file counts as a whole, so one value of the wrong type also discards the
  // valid keys beside it.
  const LoadCase cases[] = {
      {"file only", full, {}, {}, {}, {}, "http://file:1", "127.0.0.1:7000", true, true},
      {"explicit false and empty values in the file keep the defaults",
       R"({"server_url":"","listen_addr":"","open_browser":false,"headless":false})", {}, {}, {}, {},
       "http://localhost:8080", "127.0.0.1:0"},
      {"credential keys in the file are never read",
       R"({"server_url":"http://file:1","token":"t","username":"u","password":"p","role":"admin"})", {}, {}, {}, {},
       "http://file:1", "127.0.0.1:0"},
      {"environment address beats the file", onlyURL, "  http://env:2 ", {}, {}, {}, "http://env:2",
       "127.0.0.1:0"},
      {"blank environment address means the default, not the file", onlyURL, " \t ", {}, {}, {},
       "http://localhost:8080", "127.0.0.1:0"},
      {"empty environment address lets the file decide", onlyURL, "", {}, {}, {}, "http://file:1", "127.0.0.1:0"},
      {"user and password come from the environment, trimmed", {}, {}, "  ayse ", " \tgizli sifre  ", {},
       "http://localhost:8080", "127.0.0.1:0", false, false, "ayse", "gizli sifre"},
      {"panel port beats the file", full, {}, {}, {}, "+0900", "http://file:1", "127.0.0.1:900", true, true},
      {"invalid panel port is ignored", full, {}, {}, {}, " 900", "http://file:1", "127.0.0.1:7000", true, true},
      {"panel port without file", {}, {}, {}, {}, "4321", "http://localhost:8080", "127.0.0.1:4321"},
      {"a wrong type discards the whole file",
       R"({"server_url":"http://file:1","listen_addr":"127.0.0.1:7000","headless":"true"})", {}, {}, {}, {},
       "http://localhost:8080", "127.0.0.1:0"},
      {"malformed file is ignored, environment still applies", "{\"server_url\":", "http://env:2", {}, {}, "55",
       "http://env:2", "127.0.0.1:55"},
      {"empty file is ignored", "", {}, {}, {}, {}, "http://localhost:8080", "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigSandbox box;
    // Must follow the sandbox, which clears these same variables; in the other order the row's
    // values would be lost.
    ScopedEnv url("QUILLFEN_SERVER_URL", c.url), user("QUILLFEN_USER", c.user), pass("QUILLFEN_PASS", c.pass),
        port("QUILLFEN_PANEL_PORT", c.port);
    if (c.file) writeFile(box.configFile(), *c.file);
    const Config cfg = loadConfig();
    EXPECT_EQ(cfg.ServerURL, c.wantURL);
    EXPECT_EQ(cfg.ListenAddr, c.wantListen);
    EXPECT_EQ(cfg.OpenBrowser, c.wantOpen);
    EXPECT_EQ(cfg.Headless, c.wantHeadless);
    EXPECT_EQ(cfg.Username, c.wantUser);
    EXPECT_EQ(cfg.Password, c.wantPass);
    // Neither the file nor the environment supplies these two, so they stay empty even in the row
    // whose file contains both keys.
    EXPECT_EQ(cfg.Token, "");
    EXPECT_EQ(cfg.Role, "");
  }
}

// Whatever sits at the file's place, loading returns promptly with the
// defaults: a device that never ends, a pipe nobody writes, a directory.
TEST(LoadConfig, SpecialFilesAreIgnored) {
  ConfigSandbox box;
  std::filesystem::create_directories(box.configFile().parent_path());

  // Reading through this link would never reach an end of file, so a loader that reads until the
  // end would hang here instead of failing.
  std::filesystem::create_symlink("/dev/zero", box.configFile());
  EXPECT_EQ(loadConfig().ServerURL, "http://localhost:8080");
  std::filesystem::remove(box.configFile());

  // A plain blocking open of a FIFO for reading waits until somebody opens it for writing, which
  // nobody does here.
  ASSERT_EQ(mkfifo(box.configFile().c_str(), 0600), 0);
  EXPECT_EQ(loadConfig().ServerURL, "http://localhost:8080");
  std::filesystem::remove(box.configFile());

  std::filesystem::create_directory(box.configFile());
  EXPECT_EQ(loadConfig().ServerURL, "http://localhost:8080");
}

TEST(LoadConfig, OversizedFileIsIgnored) {
  ConfigSandbox box;
  // The text is valid JSON followed by 2 MiB of spaces (2 << 20 is 2097152), and trailing spaces
  // are allowed in JSON. Only the size can therefore be the reason for ignoring it. The test does
  // not pin down the exact limit.
  writeFile(box.configFile(), R"({"server_url":"http://file:1"})" + std::string(2 << 20, ' '));
  EXPECT_EQ(loadConfig().ServerURL, "http://localhost:8080");
}

}  // namespace
}  // namespace qf
