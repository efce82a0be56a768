#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(bg.state(), ContextState::Running);
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.waitFor(10ms));
  EXPECT_EQ(msUntilDeadline(bg, 1234), 1234);
}

TEST(Context, CancelReachesChildrenButNotParents) {
  Context root = Context::background();
  Context parent = root.withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = parent.withCancel();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.state(), ContextState::Canceled);
  EXPECT_EQ(grandchild.err().kind(), ErrorKind::Canceled);
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  parent.cancel();
  parent.cancel();  // idempotent
  EXPECT_TRUE(sibling.done());
  EXPECT_FALSE(root.done());
  // A child made after the end is born ended.
  EXPECT_TRUE(parent.withCancel().done());
}

TEST(Context, DeadlinesTakeTheEarliestOnTheWay) {
  Context bg = Context::background();
  Context shortOne = bg.withTimeout(300ms);
  Context longChild = shortOne.withTimeout(1h);
  EXPECT_EQ(longChild.deadline(), shortOne.deadline());
  Context shorterChild = shortOne.withTimeout(10ms);
  EXPECT_LT(*shorterChild.deadline(), *shortOne.deadline());
  EXPECT_LE(msUntilDeadline(shortOne, -1), 300);
  EXPECT_FALSE(shortOne.done());

  EXPECT_TRUE(longChild.waitFor(10s));  // returns at the inherited deadline
  EXPECT_TRUE(shortOne.done());
  EXPECT_EQ(longChild.state(), ContextState::DeadlineExceeded);
  EXPECT_EQ(longChild.err().kind(), ErrorKind::Timeout);
  EXPECT_EQ(msUntilDeadline(longChild, -1), 0);
  EXPECT_FALSE(bg.done());

  // A cancelled context reports the cancellation even past its deadline.
  Context both = bg.withTimeout(1ms);
  both.cancel();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(both.state(), ContextState::Canceled);
}

TEST(Context, WaitersWakeOnCancelFromAnotherThread) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    parent.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.waitFor(10s));
  child.wait();  // already ended: returns at once
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Context, CallbacksRunOnceOnCancelOnly) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  std::atomic<int> fired{0}, removed{0}, late{0};
  child.onCancel([&] { ++fired; });
  auto id = child.onCancel([&] { ++removed; });
  child.removeCallback(id);

  Context timed = Context::background().withTimeout(1ms);
  std::atomic<int> onDeadline{0};
  timed.onCancel([&] { ++onDeadline; });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(timed.done());
  EXPECT_EQ(onDeadline, 0);  // deadlines do not fire callbacks

  parent.cancel();
  child.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(child.onCancel([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);  // registered after the end: runs at once
}

TEST(Context, ForgottenChildrenDoNotOutliveTheirScope) {
  Context parent = Context::background().withCancel();
  std::weak_ptr<int> probe;
  {
    auto token = std::make_shared<int>(1);
    probe = token;
    Context child = parent.withCancel();
    child.onCancel([token] {});
  }
  // The child's callbacks went with it; the parent kept no hold on them.
  EXPECT_TRUE(probe.expired());
  parent.cancel();
}

// The owner of a callback frees what the callback uses right after removing
// it; a cancel running the callback on another thread must be waited for.
TEST(ContextTest, RemovingACallbackThatIsRunningWaitsForIt) {
  for (int round = 0; round < 20; ++round) {
    Context ctx = Context::background().withCancel();
    std::atomic<bool> started{false}, finished{false};
    std::uint64_t id = ctx.onCancel([&] {
      started = true;
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    std::thread canceller([&] { ctx.cancel(); });
    while (!started) std::this_thread::yield();
    ctx.removeCallback(id);
    EXPECT_TRUE(finished);
    canceller.join();
  }
}

}  // namespace
}  // namespace qf
