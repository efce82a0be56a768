// Tooltips from many threads reach the tray facility on the main loop's
// thread, each thread's changes in the order it made them.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "desktop/fake_tray.h"
#include "desktop/popup.h"

namespace qf {
namespace {

TEST(TooltipHandoff, OrderKeptPerThreadAndNothingLost) {
  test::drainMainContext();
  test::FakeTray tray;
  setActiveTray(&tray);
  {
    test::MainContextThread gtkThread;
    constexpr int kThreads = 3, kEach = 300;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) nativeSetTooltip(std::to_string(t) + ":" + std::to_string(i));
      });
    for (auto& s : senders) s.join();
    nativeSetTooltip("end");
    ASSERT_TRUE(tray.tooltips.waitFor("end"));

    auto got = tray.tooltips.all();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach + 1));
    std::map<int, int> next;
    for (size_t k = 0; k + 1 < got.size(); ++k) {
      int t = std::stoi(got[k].substr(0, got[k].find(':')));
      int i = std::stoi(got[k].substr(got[k].find(':') + 1));
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
    }
  }
  setActiveTray(nullptr);
  // Without a tray a late tooltip goes nowhere, and nothing breaks.
  nativeSetTooltip("after");
  test::drainMainContext();
  EXPECT_EQ(tray.tooltips.count("after"), 0u);
}

}  // namespace
}  // namespace qf
