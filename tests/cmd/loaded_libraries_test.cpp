// What the program loads, and when: headless mode never loads the desktop
// toolkit, and libcurl only once the client first talks to the server; tray
// mode finds the desktop module beside the program or in an installation's
// module folder, and says clearly when it cannot load it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/standin.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using qf::test::Subprocess;
namespace fs = std::filesystem;

// The same name is used for the built module and for the copies the cases lay out.
const char* const kModule = "quillfen-toolbox-desktop.so";

// QF_BINARY must hold the path of the built program before any test here runs. The module is then
// expected in the same folder.
fs::path binary() { return std::getenv("QF_BINARY"); }
fs::path builtModule() { return binary().parent_path() / kModule; }

// What the dynamic loader pulls in for a file, dependencies of dependencies
// included.
std::string lddOf(const fs::path& file) {
  Subprocess p;
  // start() returns an error value, so false means that the process was started.
  EXPECT_FALSE(p.start("ldd", {file.string()}));
  auto st = p.wait(20s);
  EXPECT_TRUE(st && st->exited && st->code == 0) << p.describe();
  return p.stdoutText();
}

// The libraries of the desktop toolkit, none of which headless mode needs.
const char* const kToolkitLibraries[] = {"libgtk-3.so", "libgdk-3.so", "libgdk_pixbuf", "libpango",
                                         "libcairo", "libX11.so", "libxcb.so", "libatk",
                                         "libayatana", "libdbusmenu", "libwebkit2gtk"};

TEST(LoadedLibraries, TheProgramNeedsNeitherToolkitNorLibcurlAndTheModuleNeedsTheToolkit) {
  const std::string program = lddOf(binary());
  // Shows that the listing really holds library names; with an empty listing the checks for
  // absence below would pass without proving anything.
  ASSERT_NE(program.find("libglib-2.0.so"), std::string::npos) << program;
  for (const char* lib : kToolkitLibraries) EXPECT_EQ(program.find(lib), std::string::npos) << lib << "\n" << program;
  EXPECT_EQ(program.find("libcurl"), std::string::npos) << program;

  const std::string module = lddOf(builtModule());
  for (const char* lib : {"libgtk-3.so", "libgdk-3.so", "libayatana-appindicator3.so", "libdbusmenu-gtk3.so"})
    EXPECT_NE(module.find(lib), std::string::npos) << lib << "\n" << module;
  EXPECT_EQ(module.find("libcurl.so"), std::string::npos) << "the module reaches the server only through the program";
}

// A private copy of the program, laid out as a case asks, with a HOME.
class ProgramCopy {
 public:
  // mkdtemp fills in the X characters in place, so the template must be a writable array and not a
  // pointer to a literal. The bin folder has to exist before the program is copied into it.
  ProgramCopy() {
    char tmpl[] = "/tmp/qf-split-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    fs::copy_file(binary(), program());
  }
  ~ProgramCopy() {
    std::error_code ignored;  // a destructor must not throw; clean-up never decides the outcome
    fs::remove_all(root_, ignored);
  }

  // Placing the program under bin makes the scratch root look like an installation prefix, whose
  // module folder is then lib/quillfen-toolbox.
  fs::path program() const { return root_ / "bin" / "quillfen-toolbox"; }
  const fs::path& root() const { return root_; }

  // The folder is relative to the scratch root and is created on demand. copy_file throws when the
  // target exists, so a case can put the module into a given folder only once.
  void putModule(const fs::path& dir) const {
    fs::create_directories(root_ / dir);
    fs::copy_file(builtModule(), root_ / dir / kModule);
  }
  void putBrokenModule(const fs::path& dir) const {
    fs::create_directories(root_ / dir);
    // These 13 bytes are shorter than an ELF header, which is why the loader's message in the
    // broken case is "file too short".
    std::ofstream(root_ / dir / kModule) << "not a library";
  }

  Subprocess::Env env() const { return {{"HOME", (root_ / "home").string()}}; }
  // Variables to clear for the child, so that the developer's own session cannot change a result.
  // Without the two display variables a tray start must end at the missing display. The login case
  // below also passes some of these names through its environment, and those values have to win
  // over the clearing.
  static std::vector<std::string> unset() {
    return {"DISPLAY", "WAYLAND_DISPLAY", "QUILLFEN_SERVER_URL", "QUILLFEN_USER", "QUILLFEN_PASS",
            "QUILLFEN_PANEL_PORT"};
  }

 private:
  fs::path root_;
};

// The expected line is a function because it may contain paths under a scratch root that exists
// only once the copy has been made.
struct TrayStartCase {
  const char* name;
  std::function<void(const ProgramCopy&)> layout;
  std::function<std::string(const ProgramCopy&)> line;  // the one log line, after the date
};

TEST(LoadedLibraries, TrayStartFindsTheDesktopModuleOrSaysWhyNot) {
  const std::string unavailable =
      "tray modu başlatılamıyor. Yalnızca paneli çalıştırmak için 'serve' veya '--headless' ile başlatın.";
  // Found means loaded: without a display the start then ends at the display.
  const std::string noDisplay = "Ekran bulunamadı: " + unavailable;
  const TrayStartCase cases[] = {
      {"beside the program", [](const ProgramCopy& c) { c.putModule("bin"); },
       [&](const ProgramCopy&) { return noDisplay; }},
      {"installed", [](const ProgramCopy& c) { c.putModule("lib/quillfen-toolbox"); },
       [&](const ProgramCopy&) { return noDisplay; }},
      {"missing", [](const ProgramCopy&) {},
       [&](const ProgramCopy& c) {
         // Both places are listed in search order, the program's own folder first, each with the
         // loader's reason.
         return "Masaüstü modülü yüklenemedi (" + (c.root() / "bin" / kModule).string() +
                ": cannot open shared object file: No such file or directory; " +
                (c.root() / "lib/quillfen-toolbox" / kModule).string() +
                ": cannot open shared object file: No such file or directory): " + unavailable;
       }},
      {"broken beside the program, a good one installed",
       [](const ProgramCopy& c) {
         c.putBrokenModule("bin");
         c.putModule("lib/quillfen-toolbox");
       },
       [&](const ProgramCopy& c) {
         // Only the first path appears: a module that is present but cannot be loaded ends the
         // search, and the good one in the installation folder does not take its place.
         return "Masaüstü modülü yüklenemedi (" + (c.root() / "bin" / kModule).string() +
                ": file too short): " + unavailable;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopy copy;
    c.layout(copy);
    Subprocess p;
    // An empty argument list asks for tray mode; "serve" would select the panel alone.
    ASSERT_FALSE(p.start(copy.program().string(), {}, copy.env(), ProgramCopy::unset()));
    auto st = p.wait(20s);
    ASSERT_TRUE(st) << p.describe();
    EXPECT_TRUE(st->exited) << "ended by signal " << st->signal;
    EXPECT_EQ(st->code, 1);
    // Exactly one line: the date, then the text.
    const std::string err = p.stderrText(), want = c.line(copy) + "\n";
    // Keeps the subtraction in the next lines from wrapping around when the output is shorter than
    // the expected text.
    ASSERT_GT(err.size(), want.size()) << err;
    EXPECT_EQ(err.substr(err.size() - want.size()), want);
    // regex_match must cover the whole remainder, 20 characters of date, time and spaces. A
    // further line printed earlier would therefore fail here.
    EXPECT_TRUE(std::regex_match(err.substr(0, err.size() - want.size()),
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
        << err;
    EXPECT_EQ(p.stdoutText(), "");
  }
}

// Reads the kernel's list of files mapped into a process, so the process must still be running. If
// the list cannot be opened the result is empty, which the caller rules out by looking for glib
// first.
std::string mappedFiles(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return std::string((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
}

TEST(LoadedLibraries, HeadlessRunsWithoutTheModuleAndNeverMapsTheToolkit) {
  // The second round shows that headless mode leaves the module alone even when it lies within
  // reach, not merely when it is missing.
  for (bool withModule : {false, true}) {
    SCOPED_TRACE(withModule ? "module beside the program" : "no module anywhere");
    ProgramCopy copy;
    if (withModule) copy.putModule("bin");
    Subprocess p;
    ASSERT_FALSE(p.start(copy.program().string(), {"serve"}, copy.env(), ProgramCopy::unset()));
    // The list of mapped files is only worth reading once startup has got as far as announcing the
    // panel.
    ASSERT_TRUE(p.waitForLine(std::regex("^Panel:   http://"), 15s)) << p.describe();
    const std::string mapped = mappedFiles(p.pid());
    ASSERT_NE(mapped.find("libglib-2.0.so"), std::string::npos) << mapped;
    EXPECT_EQ(mapped.find(kModule), std::string::npos);
    for (const char* lib : kToolkitLibraries) EXPECT_EQ(mapped.find(lib), std::string::npos) << lib;
    auto st = p.stop();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
  }
}

TEST(LoadedLibraries, LibcurlIsOpenedWhenTheClientFirstTalksToTheServer) {
  qf::test::StandIn server;
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    Subprocess::Env env;
    bool talks;  // logs in at start
  } cases[] = {
      {"no credentials", {}, false},
      {"automatic login", {{"QUILLFEN_USER", server.user()}, {"QUILLFEN_PASS", server.password()}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopy copy;
    Subprocess::Env env = copy.env();
    env.insert(c.env.begin(), c.env.end());
    // Both rows get the same server address, so the credentials are the only difference and a
    // configured address alone must not open libcurl.
    env.emplace("QUILLFEN_SERVER_URL", server.baseURL());
    Subprocess p;
    ASSERT_FALSE(p.start(copy.program().string(), {"serve"}, env, ProgramCopy::unset()));
    ASSERT_TRUE(p.waitForLine(std::regex("^Panel:   http://"), 15s)) << p.describe();
    // Taken as soon as the panel line is seen, so in the login row libcurl must already be open by
    // then.
    const std::string mapped = mappedFiles(p.pid());
    EXPECT_EQ(mapped.find("libcurl.so") != std::string::npos, c.talks) << mapped;
    EXPECT_EQ(mapped.find("libcrypto.so") != std::string::npos, c.talks);
    p.stop();
    // Read after the stop, when the process has written all it is going to write.
    EXPECT_EQ(p.stderrText().find("Otomatik giriş başarılı.") != std::string::npos, c.talks) << p.stderrText();
  }
}

}  // namespace
