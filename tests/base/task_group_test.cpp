#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qf {
namespace {

using namespace std::chrono_literals;

// Jobs run side by side on the group's context, and a join waits for all.
TEST(TaskGroup, RunsJobsAtOnceAndJoinWaitsForThem) {
  TaskGroup group;
  std::atomic<int> waiting{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(group.spawn([&](const Context& ctx) {
      ++waiting;
      // Each waits until all three run: they cannot run one after the other.
      while (waiting < 3 && !ctx.done()) std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(ctx.done());
      ++finished;
    }));
  EXPECT_TRUE(group.join());
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(group.threads(), 0u);
  // A joined group still takes jobs; a closed one starts nothing more.
  EXPECT_TRUE(group.spawn([&](const Context&) { ++finished; }));
  EXPECT_TRUE(group.join());
  EXPECT_EQ(finished, 4);
  group.close();
  bool ran = false;
  EXPECT_FALSE(group.spawn([&](const Context&) { ran = true; }));
  EXPECT_TRUE(group.join());
  EXPECT_FALSE(ran);
}

// A quit cancels the parent: every job's context ends, and the join is over
// as soon as they have returned.
TEST(TaskGroup, TheParentsCancelEndsTheJobs) {
  Context quit = Context::background().withCancel();
  TaskGroup group(quit);
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i)
    group.spawn([&](const Context& ctx) {
      ctx.wait();
      EXPECT_EQ(ctx.state(), ContextState::Canceled);
      ++ended;
    });
  EXPECT_EQ(ended, 0);
  quit.cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(group.join(std::chrono::steady_clock::now() + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(ended, 4);
}

// A job that does not return in time is not waited for past the deadline;
// a later join, or the group's end, still waits for it.
TEST(TaskGroup, JoinStopsAtItsDeadline) {
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  {
    TaskGroup group;
    group.spawn([&](const Context&) {
      while (!release) std::this_thread::sleep_for(1ms);
      returned = true;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(group.join(std::chrono::steady_clock::now() + 200ms));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(group.threads(), 1u);
    EXPECT_FALSE(returned);
    release = true;
  }
  EXPECT_TRUE(returned);  // the group's end waited for it
}

// A group that lives as long as the process holds only the threads of jobs
// still running: those that ended are joined at the next start.
TEST(TaskGroup, EndedJobsLeaveNoThreadBehind) {
  TaskGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    group.spawn([&](const Context&) { ++done; });
    while (done < i + 1) std::this_thread::sleep_for(100us);
  }
  // Time for the last job to mark itself ended, then one more start reaps
  // all 200; without reaping 201 threads would wait here.
  std::this_thread::sleep_for(100ms);
  group.spawn([](const Context&) {});
  EXPECT_LE(group.threads(), 2u);
  EXPECT_TRUE(group.join());
  EXPECT_EQ(group.threads(), 0u);
  EXPECT_EQ(done, 200);
}

TEST(TaskGroup, EndingTheGroupCancelsAndJoins) {
  std::atomic<bool> sawCancel{false};
  {
    TaskGroup group;
    group.spawn([&](const Context& ctx) {
      ctx.wait();
      sawCancel = ctx.state() == ContextState::Canceled;
    });
  }
  EXPECT_TRUE(sawCancel);
}

}  // namespace
}  // namespace qf
