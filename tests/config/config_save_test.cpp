// Writing the settings file: permissions, atomic replacement, updates and
// what a save writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config_sandbox.h"

namespace qf {
namespace {

using test::ConfigSandbox;
using test::readFile;
using test::ScopedEnv;
using test::ScratchDir;
using test::writeFile;

// Follows links, so for a link it gives the mode of the target. The mask drops the file type bits
// and keeps the permissions with the setuid, setgid and sticky bits.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The order of a directory listing is unspecified. The callers compare against a single name or
// only count, so no sorting is needed.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The permissions tests assume the usual umask, whatever the runner has.
class ScopedUmask {
 public:
  // umask() returns the previous mask while setting the new one, and that is kept for the
  // destructor. The mask belongs to the whole process, not to one thread.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// The credentials are filled in on purpose: tests that compare the saved text exactly then also
// show that none of them reaches the file.
Config sample() {
  Config cfg;
  cfg.ServerURL = "https://bulut.example";
  cfg.ListenAddr = "127.0.0.1:5000";
  cfg.Token = "tok-123";
  cfg.Username = "ayse";
  cfg.Password = "gizli";
  cfg.Role = "admin";
  return cfg;
}

TEST(SaveConfig, CreatesPrivateDirectoriesAndFile) {
  ScopedUmask mask(022);
  ConfigSandbox box;  // HOME does not exist yet
  // saveConfig returns an error value, so false means success.
  ASSERT_FALSE(saveConfig(sample()));
  // With mask 022 a folder made with the usual 0777 would end up as 0755. Finding 0700 shows that
  // the private mode was asked for, even for HOME itself.
  EXPECT_EQ(modeOf(box.home()), 0700u);
  EXPECT_EQ(modeOf(box.home() / ".config"), 0700u);
  EXPECT_EQ(modeOf(box.configFile()), 0600u);
  // The layout is fixed to the byte: two spaces of indent and no newline at the end. The two flags
  // are false in the sample and are left out instead of being written as false.
  EXPECT_EQ(readFile(box.configFile()),
            "{\n  \"server_url\": \"https://bulut.example\",\n  \"listen_addr\": \"127.0.0.1:5000\"\n}");
  // Only the file itself is left in the folder, no temporary files.
  EXPECT_EQ(namesIn(box.home() / ".config"), std::vector<std::string>{"quillfen-tray.json"});
}

TEST(SaveConfig, ExistingDirectoryAndFileKeepTheirPermissions) {
  ScopedUmask mask(022);
  ConfigSandbox box;
  writeFile(box.configFile(), R"({"server_url":"old"})");
  std::filesystem::permissions(box.home() / ".config", std::filesystem::perms(0755));
  // Differs from the 0600 a new file gets, so a replacement that forgot to carry the old mode over
  // would show.
  std::filesystem::permissions(box.configFile(), std::filesystem::perms(0644));

  ASSERT_FALSE(saveConfig(sample()));
  EXPECT_EQ(modeOf(box.home() / ".config"), 0755u);
  EXPECT_EQ(modeOf(box.configFile()), 0644u);
  EXPECT_EQ(loadConfig().ServerURL, "https://bulut.example");

  // A second mode rules out a save that merely happens to use 0644 for existing files.
  std::filesystem::permissions(box.configFile(), std::filesystem::perms(0640));
  ASSERT_FALSE(saveConfig(sample()));
  EXPECT_EQ(modeOf(box.configFile()), 0640u);
}

TEST(SaveConfig, NeverWritesCredentialsAndDropsUnknownKeys) {
  ConfigSandbox box;
  writeFile(box.configFile(),
            R"({"server_url":"http://f","token":"t","username":"u","password":"p","role":"r","extra":1})");
  // The callback gets the loaded settings and may change any member, yet the credentials it sets
  // must not be saved. The address comes from the file, and the listen address is written with its
  // default although the file had none.
  ASSERT_FALSE(updateConfig([](Config& cfg) {
    cfg.Token = "tok-xyz";
    cfg.Username = "ayse";
    cfg.Password = "gizli";
    cfg.Role = "admin";
  }));
  const std::string text = readFile(box.configFile());
  EXPECT_EQ(text, "{\n  \"server_url\": \"http://f\",\n  \"listen_addr\": \"127.0.0.1:0\"\n}");
  for (const char* secret : {"tok-xyz", "ayse", "gizli", "admin", "token", "username", "password", "role", "extra"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(UpdateConfig, WritesTheEffectiveValues) {
  ConfigSandbox box;
  ScopedEnv url("QUILLFEN_SERVER_URL", " http://env:9 "), port("QUILLFEN_PANEL_PORT", "4321"),
      user("QUILLFEN_USER", "ayse"), pass("QUILLFEN_PASS", "gizli");
  writeFile(box.configFile(), R"({"server_url":"http://file","listen_addr":"127.0.0.1:1","headless":true})");
  Config seen;
  ASSERT_FALSE(updateConfig([&](Config& cfg) {
    // Copied before the change, to check what the callback was given, including a user name that
    // never reaches the file.
    seen = cfg;
    cfg.OpenBrowser = true;
  }));
  EXPECT_EQ(seen.ServerURL, "http://env:9");
  EXPECT_EQ(seen.Username, "ayse");
  EXPECT_EQ(readFile(box.configFile()),
            "{\n  \"server_url\": \"http://env:9\",\n  \"listen_addr\": \"127.0.0.1:4321\",\n"
            "  \"open_browser\": true,\n  \"headless\": true\n}");
}

TEST(SaveConfig, ReplacesTheFileALinkPointsTo) {
  ConfigSandbox box;
  // Lies outside the settings folder, as with settings kept elsewhere and linked into place.
  const auto real = box.root() / "dotfiles" / "tray.json";
  writeFile(real, "{}");
  std::filesystem::permissions(real, std::filesystem::perms(0644));
  std::filesystem::create_directories(box.configFile().parent_path());
  std::filesystem::create_symlink(real, box.configFile());

  ASSERT_FALSE(saveConfig(sample()));
  // is_symlink looks at the link itself. A save that renamed its new file onto the settings path
  // would have replaced the link and left the real file untouched.
  EXPECT_TRUE(std::filesystem::is_symlink(box.configFile()));
  EXPECT_EQ(modeOf(real), 0644u);
  EXPECT_EQ(loadConfig().ServerURL, "https://bulut.example");
  // Any temporary file made beside the target must be gone as well.
  EXPECT_EQ(namesIn(real.parent_path()), std::vector<std::string>{"tray.json"});
}

// A save replaced whatever the link led to: a device or a FIFO became a
// settings file, and a program run as root with a HOME that someone else
// controls could be made to overwrite system files.
TEST(SaveConfig, FollowsALinkOnlyToARegularFileOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "device nodes and other owners need root";
  // The value only has to differ from 0, the user this test runs as.
  const uid_t other = 65534;
  enum class Target { device, fifo, folder, othersFile, missing };
  const struct {
    const char* name;
    Target target;
    // Gives the link away instead of the target. With this set, othersFile stays our own file, so
    // the refusal can come only from the owner of the link.
    bool othersLink;
  } cases[] = {
      {"a character device", Target::device, false},
      {"a FIFO", Target::fifo, false},
      {"a folder", Target::folder, false},
      {"another user's file", Target::othersFile, false},
      {"nothing", Target::missing, false},
      {"our own file, through another user's link", Target::othersFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigSandbox box;
    const auto target = box.root() / "target";
    switch (c.target) {
      case Target::device:
        ASSERT_EQ(mknod(target.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        break;
      case Target::fifo:
        ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
        break;
      case Target::folder:
        std::filesystem::create_directory(target);
        break;
      case Target::othersFile:
        writeFile(target, "{}");
        if (!c.othersLink) {
          ASSERT_EQ(chown(target.c_str(), other, other), 0);
        }
        break;
      case Target::missing:
        break;
    }
    // Zeroed first because lstat fails for the missing target and leaves the record alone. The
    // record taken afterwards starts out the same way, so the comparisons below hold for that row
    // too.
    struct stat before {};
    lstat(target.c_str(), &before);
    std::filesystem::create_directories(box.configFile().parent_path());
    std::filesystem::create_symlink(target, box.configFile());
    if (c.othersLink) {
      // lchown changes the owner of the link itself, where chown would follow it to the target.
      ASSERT_EQ(lchown(box.configFile().c_str(), other, other), 0);
    }

    Error err = saveConfig(sample());
    EXPECT_TRUE(err);
    // The message must mention the symbolic link, so that a failure for some unrelated reason does
    // not pass as the refusal.
    EXPECT_NE(err.text().find("sembolik bağ"), std::string::npos) << err.text();
    EXPECT_TRUE(std::filesystem::is_symlink(box.configFile()));
    struct stat after {};
    EXPECT_EQ(lstat(target.c_str(), &after) == 0, c.target != Target::missing);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // An unchanged inode number shows that no new file was put in the target's place, which the
    // mode alone would not prove.
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (c.target == Target::othersFile) {
      EXPECT_EQ(readFile(target), "{}");
    }
    // The scratch root holds the home folder and, unless it is missing, the target. One more name
    // would be a leftover, or a file created through the dangling link.
    EXPECT_EQ(namesIn(box.root()).size(), c.target == Target::missing ? 1u : 2u) << "nothing left behind";
    EXPECT_EQ(namesIn(box.configFile().parent_path()), std::vector<std::string>{"quillfen-tray.json"});
  }
}

TEST(SaveConfig, ReportsWhatStopsIt) {
  {
    SCOPED_TRACE("a file where the folder belongs");
    ConfigSandbox box;
    writeFile(box.home() / ".config", "not a folder");
    Error err = saveConfig(sample());
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find(".config"), std::string::npos) << err.text();
  }
  {
    SCOPED_TRACE("a folder where the file belongs");
    ConfigSandbox box;
    // The inner folder keeps the place from being empty, so a save that cleared an empty folder
    // out of the way would not succeed either.
    std::filesystem::create_directories(box.configFile() / "inside");
    EXPECT_TRUE(saveConfig(sample()));
    EXPECT_TRUE(std::filesystem::is_directory(box.configFile() / "inside"));
    EXPECT_EQ(namesIn(box.configFile().parent_path()), std::vector<std::string>{"quillfen-tray.json"});
  }
}

// A settings folder of the desktop's own: the file is saved and read there,
// made private like ~/.config, and nothing appears under HOME.
TEST(SaveConfig, UsesAnAbsoluteXdgConfigHome) {
  ScopedUmask mask(022);
  ConfigSandbox box;
  // Neither of the two folders exists yet, so the save has to create them.
  const std::filesystem::path folder = box.root() / "xdg" / "settings";
  ScopedEnv xdg("XDG_CONFIG_HOME", folder.string());
  ASSERT_FALSE(updateConfig([](Config& cfg) { cfg.ServerURL = "https://xdg.example"; }));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "quillfen-tray.json"), 0600u);
  EXPECT_NE(readFile(folder / "quillfen-tray.json").find("\"https://xdg.example\""), std::string::npos);
  EXPECT_EQ(loadConfig().ServerURL, "https://xdg.example");
  EXPECT_FALSE(std::filesystem::exists(box.home()));
}

// A relative XDG_CONFIG_HOME is passed over: ~/.config keeps the file, and
// no folder of that name appears where the program happens to run.
TEST(SaveConfig, IgnoresARelativeXdgConfigHome) {
  ConfigSandbox box;
  ScratchDir cwd;
  const auto oldCwd = std::filesystem::current_path();
  // The current directory belongs to the whole process. The results are therefore collected in
  // plain variables and the old directory is restored before anything is checked.
  std::filesystem::current_path(cwd.path());
  ScopedEnv xdg("XDG_CONFIG_HOME", "settings");
  const bool failed = static_cast<bool>(updateConfig([](Config& cfg) { cfg.ServerURL = "https://home.example"; }));
  const bool strayFolder = std::filesystem::exists(cwd.path() / "settings");
  std::filesystem::current_path(oldCwd);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(strayFolder);
  EXPECT_NE(readFile(box.configFile()).find("\"https://home.example\""), std::string::npos);
}

TEST(SaveConfig, WithoutHomeUsesTheCurrentDirectory) {
  ScratchDir dir;
  // Set up by hand because ConfigSandbox would give HOME a value, and this case needs it unset.
  ScopedEnv home("HOME", std::nullopt), url("QUILLFEN_SERVER_URL", std::nullopt),
      port("QUILLFEN_PANEL_PORT", std::nullopt), xdg("XDG_CONFIG_HOME", std::nullopt);
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());

  Config cfg = sample();
  cfg.ServerURL = "http://cwd";
  const bool failed = static_cast<bool>(saveConfig(cfg));
  const std::string text = readFile(dir.path() / ".config" / "quillfen-tray.json");
  // Has to be loaded before the old directory is restored, since the settings path is relative
  // here.
  const std::string loaded = loadConfig().ServerURL;
  std::filesystem::current_path(oldCwd);

  EXPECT_FALSE(failed);
  EXPECT_NE(text.find("\"http://cwd\""), std::string::npos) << text;
  EXPECT_EQ(loaded, "http://cwd");
}

// Two writers and a reader at once: the reader must only ever see one whole
// file or the other, never a torn or empty one.
TEST(SaveConfig, ConcurrentSavesNeverExposeAPartialFile) {
  ConfigSandbox box;
  Config a = sample();
  // At 3016 characters this address makes one file far longer than the other, so a mixture of the
  // two would not decode to either address.
  a.ServerURL = "http://writer-a/" + std::string(3000, 'a');
  Config b = sample();
  b.ServerURL = "http://writer-b";
  b.Headless = true;
  // Puts a complete file in place before the threads start; otherwise an early read could find
  // nothing and be counted as bad.
  ASSERT_FALSE(saveConfig(a));

  // Counts down as each writer finishes and keeps the reader going until both are done. Atomic,
  // like the error count, because several threads touch it.
  std::atomic<int> writersLeft{2};
  std::atomic<int> saveErrors{0};
  auto writer = [&](const Config& cfg) {
    for (int i = 0; i < 500; ++i) {
      if (saveConfig(cfg)) ++saveErrors;
    }
    --writersLeft;
  };
  int reads = 0, badReads = 0;
  std::thread ta(writer, a), tb(writer, b);
  while (writersLeft.load() > 0) {
    Config got;
    // A torn or empty file fails to decode, and a whole file must carry one of the two addresses.
    // Which writer came last does not matter.
    if (!decodeConfigFile(readFile(box.configFile()), got) ||
        (got.ServerURL != a.ServerURL && got.ServerURL != b.ServerURL)) {
      ++badReads;
    }
    ++reads;
  }
  ta.join();
  tb.join();
  EXPECT_EQ(saveErrors.load(), 0);
  EXPECT_EQ(badReads, 0) << "of " << reads << " reads";
  // Without at least one read the count of bad reads would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(namesIn(box.configFile().parent_path()), std::vector<std::string>{"quillfen-tray.json"});
}

TEST(UpdateConfig, ConcurrentUpdatesLoseNoChange) {
  ConfigSandbox box;
  // Each update appends its own letter; serialised updates keep every one.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        // The change is made to settings loaded within the same update. If two updates could load
        // the same address, the later save would drop the other's letter. The first update finds
        // no file and starts from the default address.
        EXPECT_FALSE(updateConfig([t](Config& cfg) { cfg.ServerURL += static_cast<char>('w' + t); }));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string url = loadConfig().ServerURL;
  // Four threads with 25 updates each add 100 letters to the 21 characters of the default address,
  // 121 in all.
  ASSERT_EQ(url.size(), std::string("http://localhost:8080").size() + 100) << url;
  // None of these letters occurs in the default address, so each count belongs to one thread
  // alone.
  for (char letter : {'w', 'x', 'y', 'z'}) EXPECT_EQ(std::count(url.begin(), url.end(), letter), 25) << letter;
}

}  // namespace
}  // namespace qf
