// Long runs of the panel's most repeated exchanges: what the Toolbox holds
// afterwards (threads, descriptors, resident memory) must match what it held
// before, so a leak of a few bytes or one descriptor per round shows.
#include <gtest/gtest.h>

#include "faults/toolbox_process.h"
#include "http/raw_client.h"
#include "support/http_stream.h"
#include "support/standin.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using qf::http::test::eventually;

constexpr int kRounds = 1000;
constexpr int kWarmUpRounds = 300;
// Resident memory may move by a few pages; a leak of a few bytes a round
// over a thousand rounds would not stay under this.
constexpr long kRssSlackKiB = 2048;
// The client's pool may end up holding another idle unit or two (each a
// wake-up socket pair); a descriptor lost per round would show a thousand.
constexpr int kFdSlack = 4;

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(toolbox.ok());
  }

  ProcessFootprint settled() { return settledFootprintOf(toolbox.pid(), 200ms).value_or(ProcessFootprint{}); }

  // Runs `round` kRounds times after kWarmUpRounds, then compares the footprints.
  template <class Round>
  void expectNoGrowth(Round round) {
    for (int i = 0; i < kWarmUpRounds; ++i) ASSERT_TRUE(round(i)) << "warm-up round " << i;
    ProcessFootprint before = settled();
    ASSERT_GT(before.threads, 0);
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(round(i)) << "round " << i;

    ProcessFootprint after;
    bool back = eventually(
        [&] {
          after = toolbox.footprint().value_or(ProcessFootprint{});
          // Fewer than before is no leak: an idle worker thread ends after
          // its second, whichever count it was part of.
          return after.threads <= before.threads && after.fds <= before.fds + kFdSlack;
        },
        10s);
    EXPECT_TRUE(back) << "threads " << before.threads << " -> " << after.threads << ", descriptors "
                      << before.fds << " -> " << after.fds << "\n"
                      << describeFds(toolbox.pid());
    EXPECT_LT(after.rssKiB - before.rssKiB, kRssSlackKiB)
        << "resident memory " << before.rssKiB << " KiB -> " << after.rssKiB << " KiB";
    std::cout << "[ figures  ] " << kRounds << " rounds: threads " << before.threads << " -> " << after.threads
              << ", descriptors " << before.fds << " -> " << after.fds << ", resident " << before.rssKiB
              << " -> " << after.rssKiB << " KiB\n";
  }

  StandIn server;
  // The allocator's arena count is fixed: otherwise a new arena, made
  // whenever subscriptions happen to overlap, adds megabytes at random.
  Toolbox toolbox{ToolboxOptions{.serverURL = server.baseURL(), .extraEnv = {{"MALLOC_ARENA_MAX", "2"}}}};
};

TEST_F(Soak, EventStreamSubscribeAndHangUp) {
  ASSERT_EQ(toolbox.login(server.user(), server.password()).json().value("ok", false), true);
  const std::string sse = toolbox.url("/api/sse?token=" + toolbox.key());
  expectNoGrowth([&](int i) {
    {
      HttpStream stream(sse);
      long status = stream.waitForStatus(5s);
      EXPECT_EQ(status, 200) << stream.body();
      if (status != 200) return false;
    }
    // One subscription at a time: overlapping ones would let the client's
    // pool keep more idle units, each with descriptors and buffers of its
    // own, which is bounded growth rather than a leak.
    return server.waitForOpenStreams(0, 5s);
  });
  // Every relayed server stream was closed as well.
  EXPECT_TRUE(server.waitForOpenStreams(0, 10s));
}

TEST_F(Soak, LoginAndLogout) {
  expectNoGrowth([&](int i) {
    HttpResponse in = toolbox.login(server.user(), server.password());
    HttpResponse out = toolbox.call("POST", "/api/logout");
    EXPECT_EQ(in.json().value("ok", false), true) << in.body << in.error.text();
    EXPECT_EQ(out.json().value("ok", false), true) << out.body << out.error.text();
    return in.json().value("ok", false) && out.json().value("ok", false);
  });
}

}  // namespace
}  // namespace qf::test
