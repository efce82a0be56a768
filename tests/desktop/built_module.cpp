// Loads the desktop module built beside the program before the first test,
// the way tray mode loads it, so that tooltips and popup requests reach the
// real native layer.
#include <gtest/gtest.h>

#include "desktop/desktop_module.h"

namespace {

class BuiltDesktopModule : public ::testing::Environment {
 public:
  void SetUp() override {
    qf::Error err = qf::loadDesktopModule({QF_DESKTOP_MODULE_PATH});
    ASSERT_FALSE(err) << err.text();
  }
};

const auto* const builtModule = ::testing::AddGlobalTestEnvironment(new BuiltDesktopModule);

}  // namespace
