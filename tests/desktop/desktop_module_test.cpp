// Loading the desktop module: where it is looked for, what is reported when it
// cannot be loaded, and the popup's entry points before and after. CTest runs
// every test in a process of its own, so each starts with no module loaded.
#include "desktop/desktop_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "desktop/fake_tray.h"
#include "desktop/native_module.h"
#include "desktop/popup.h"
#include "desktop/tray.h"
#include "support/scratch.h"

namespace qf {
namespace {

namespace fs = std::filesystem;

class DesktopModuleTest : public ::testing::Test {
 protected:
  // Whether a tooltip sent through the native entry point reaches the tray.
  static bool tooltipArrives(const std::string& text) {
    test::FakeTray tray;
    setActiveTray(&tray);
    nativeSetTooltip(text);
    test::drainMainContext();
    setActiveTray(nullptr);
    return tray.tooltips.count(text) == 1;
  }

  test::ScratchDir scratch_{"qf-module-"};
  const std::string dir_ = scratch_.path().string();
};

TEST_F(DesktopModuleTest, CandidatesAreBesideTheProgramThenTheInstalledModuleFolder) {
  fs::path program = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> expected = {
      (program.parent_path() / "quillfen-toolbox-desktop.so").string(),
      (program.parent_path().parent_path() / "lib/quillfen-toolbox/quillfen-toolbox-desktop.so").string(),
  };
  EXPECT_EQ(desktopModuleCandidates(), expected);
}

TEST_F(DesktopModuleTest, NoneFoundNamesEveryPlaceAndLeavesThePopupInert) {
  std::string a = dir_ + "/a/quillfen-toolbox-desktop.so", b = dir_ + "/b/quillfen-toolbox-desktop.so";
  Error err = loadDesktopModule({a, b});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(a + ": cannot open shared object file"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(b + ": cannot open shared object file"), std::string::npos) << err.text();
  EXPECT_EQ(desktopModule(), nullptr);
  EXPECT_FALSE(canShowTray());
  // Without a module, as in headless mode, the entry points do nothing.
  EXPECT_EQ(desktopPopup(), nullptr);
  initNativePopup("http://127.0.0.1:9/");
  toggleNativePopup();
  hideNativePopup();
  EXPECT_FALSE(tooltipArrives("no module"));
}

struct BrokenCase {
  const char* name;
  std::function<std::string(const std::string& dir)> make;  // the file found first
  std::string says;  // part of dlerror()'s text, or of the interface check's
};

TEST_F(DesktopModuleTest, AModuleThatExistsButFailsIsReportedAtOnce) {
  const BrokenCase cases[] = {
      {"not a library",
       [](const std::string& dir) {
         std::string path = dir + "/quillfen-toolbox-desktop.so";
         std::ofstream(path) << "text";
         return path;
       },
       "file too short"},
      {"a library without the entry point",
       [](const std::string&) {
         // Any shared library of the system will do.
         for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
           if (::access(p, R_OK) == 0) return std::string(p);
         return std::string();
       },
       "undefined symbol: " QF_DESKTOP_MODULE_ENTRY},
      {"a module of another interface version", [](const std::string&) { return std::string(QF_FOREIGN_MODULE_PATH); },
       std::string(QF_FOREIGN_MODULE_PATH) + ": interface version " + std::to_string(QF_DESKTOP_INTERFACE_VERSION - 1) +
           " with a table of " + std::to_string(sizeof(qf_desktop_module)) + " bytes, expected version " +
           std::to_string(QF_DESKTOP_INTERFACE_VERSION) + " with " +
           std::to_string(sizeof(qf_desktop_module)) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string found = c.make(dir_);
    ASSERT_FALSE(found.empty());
    // The working module comes second: a broken one found first is not
    // passed over silently.
    Error err = loadDesktopModule({found, QF_DESKTOP_MODULE_PATH});
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.says), std::string::npos) << err.text();
    EXPECT_EQ(desktopModule(), nullptr);
  }
}

TEST_F(DesktopModuleTest, TheBuiltModuleLoadsOnceFromTheFirstPlaceItExists) {
  std::string missing = dir_ + "/nowhere/quillfen-toolbox-desktop.so";
  ASSERT_FALSE(loadDesktopModule({missing, QF_DESKTOP_MODULE_PATH}));
  const qf_desktop_module* m = desktopModule();
  ASSERT_NE(m, nullptr);
  // The entry points now reach the native layer and come back to the core.
  EXPECT_TRUE(tooltipArrives("loaded"));
  // A module alone is not enough for the tray: it needs a display too.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(canShowTray());
  // Loaded is loaded: a second call does not look again.
  EXPECT_FALSE(loadDesktopModule({missing}));
  EXPECT_EQ(desktopModule(), m);
}

// The tables name their entries, so one forgotten in the module is left null
// instead of shifting the others; it shows here rather than as a crash in the
// middle of a tray run.
TEST_F(DesktopModuleTest, TheBuiltModuleFillsEveryEntryAndMakesItsPopup) {
  ASSERT_FALSE(loadDesktopModule({QF_DESKTOP_MODULE_PATH}));
  const qf_desktop_module* m = desktopModule();
  ASSERT_NE(m, nullptr);
  using Entry = void (*)();
  constexpr size_t first = offsetof(qf_desktop_module, c_open_display);
  static_assert((sizeof(qf_desktop_module) - first) % sizeof(Entry) == 0, "entries only after the header");
  for (size_t at = first; at < sizeof(qf_desktop_module); at += sizeof(Entry)) {
    Entry e;
    std::memcpy(&e, reinterpret_cast<const char*>(m) + at, sizeof e);
    EXPECT_NE(e, nullptr) << "entry at byte " << at;
  }
  EXPECT_NE(desktopPopup(), nullptr);
}

}  // namespace
}  // namespace qf
