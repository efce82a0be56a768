// The real binary opening the browser through a fake xdg-open that writes
// out the environment it was given: the user's, not the one the Toolbox
// keeps for itself.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "drive/fake_programs.h"
#include "support/blackhole.h"
#include "support/subprocess.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPassword = "gizli-Parola-7291";

std::map<std::string, std::string> parseEnviron(const std::string& block) {
  std::map<std::string, std::string> out;
  std::istringstream in(block);
  for (std::string entry; std::getline(in, entry, '\0');) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

TEST(ChildEnvironment, TheBrowserGetsTheEnvironmentTheToolboxWasStartedWith) {
  // GDK_BACKEND as the user had it: absent, or a value of their own.
  const std::optional<std::string> backends[] = {std::nullopt, "wayland"};
  for (const auto& gdkBackend : backends) {
    SCOPED_TRACE("GDK_BACKEND " + gdkBackend.value_or("(absent)"));
    ScratchDir tmp;
    fs::path home = tmp.path() / "home", envFile = tmp.path() / "xdg-open.env";
    fs::create_directories(home / ".config");
    // Headless start opens the panel in the browser when the file asks for it.
    writeFile(home / ".config" / "quillfen-tray.json", R"({"open_browser": true})");
    FakeBin bin(tmp.path() / "bin");
    bin.add("xdg-open", 0, "cat /proc/$$/environ > '" + envFile.string() + ".part' && mv '" + envFile.string() +
                               ".part' '" + envFile.string() + "'");

    Subprocess::Env env = {
        {"HOME", home.string()},
        {"PATH", bin.dir().string() + ":/usr/bin:/bin"},
        {"QUILLFEN_SERVER_URL", "http://127.0.0.1:" + std::to_string(closedPort())},
        {"QUILLFEN_USER", "ada"},
        {"QUILLFEN_PASS", " " + kPassword + " "},
        {"DESKTOP_STARTUP_ID", "launcher-42_TIME7"},
        {"QF_USER_SETTING", "kept = as it was"},
    };
    std::vector<std::string> unset = {"QUILLFEN_PANEL_PORT", "XDG_ACTIVATION_TOKEN", "GDK_BACKEND"};
    if (gdkBackend) env["GDK_BACKEND"] = *gdkBackend;

    Subprocess toolbox;
    ASSERT_FALSE(toolbox.start(std::getenv("QF_BINARY"), {"serve"}, env, unset));
    std::optional<std::string> panel = toolbox.waitForLine(std::regex("^Panel:   (http://\\S+)$"), 15s);
    ASSERT_TRUE(panel) << toolbox.describe();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(envFile); })) << toolbox.describe();

    auto child = parseEnviron(readFile(envFile));
    EXPECT_EQ(bin.calls(), (std::vector<std::vector<std::string>>{{"xdg-open", panel->substr(9)}}));
    EXPECT_EQ(child["QF_USER_SETTING"], "kept = as it was");
    EXPECT_EQ(child["HOME"], home.string());
    EXPECT_EQ(child["PATH"], env["PATH"]);
    if (gdkBackend)
      EXPECT_EQ(child["GDK_BACKEND"], *gdkBackend);
    else
      EXPECT_EQ(child.count("GDK_BACKEND"), 0u) << child["GDK_BACKEND"];
    for (const char* ours : {"QUILLFEN_USER", "QUILLFEN_PASS", "DESKTOP_STARTUP_ID"})
      EXPECT_EQ(child.count(ours), 0u) << ours << "=" << child[ours];

    // Read at start and gone since: not even the memory the environment
    // came in still holds the password.
    std::string own = readFile("/proc/" + std::to_string(toolbox.pid()) + "/environ");
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(own.find(kPassword), std::string::npos);
    EXPECT_EQ(parseEnviron(own)["QF_USER_SETTING"], "kept = as it was");
    toolbox.stop();
  }
}

}  // namespace
}  // namespace qf::test
