/*
 * Exercises a channel without a buffer: a send succeeds only when a receiver takes the value, and
 * fails when its context ends or the handoff closes. The tests put one side on another thread, and
 * the short sleeps let that side begin to wait before it is cancelled, closed or checked. A
 * receive gives nullopt once closed, which is what ends the receive loops.
 */
#include "base/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(Handoff, SendReturnsOnlyOnceTheValueIsTaken) {
  Handoff<std::string> q;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.send("eins"));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "send returned with nobody receiving";
  EXPECT_EQ(q.recv(), "eins");
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Handoff, ValuesArriveInOrder) {
  Handoff<int> q;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.send(i));
    q.close();
  });
  // A send returns only after its value was taken, so the close after the last one cannot cut a
  // value off.
  std::vector<int> got;
  while (auto v = q.recv()) got.push_back(*v);
  sender.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Handoff, EndedContextsGiveUpAndDeliverNothing) {
  Handoff<int> q;
  auto timed = Context::background().withTimeout(30ms);
  EXPECT_FALSE(q.send(1, timed));
  EXPECT_FALSE(q.recv(Context::background().withTimeout(30ms)).has_value());

  auto cancelled = Context::background().withCancel();
  auto sender = std::async(std::launch::async, [&] { return q.send(2, cancelled); });
  std::this_thread::sleep_for(30ms);
  cancelled.cancel();
  EXPECT_FALSE(sender.get());
  // The withdrawn value is not left behind for a later receiver.
  EXPECT_FALSE(q.recv(Context::background().withTimeout(30ms)).has_value());

  auto recvCtx = Context::background().withCancel();
  auto receiver = std::async(std::launch::async, [&] { return q.recv(recvCtx); });
  std::this_thread::sleep_for(30ms);
  recvCtx.cancel();
  EXPECT_FALSE(receiver.get().has_value());
}

TEST(Handoff, CloseWakesEveryoneAndStaysClosed) {
  Handoff<int> q;
  auto sender = std::async(std::launch::async, [&] { return q.send(1); });
  std::this_thread::sleep_for(30ms);
  q.close();
  EXPECT_FALSE(sender.get());

  Handoff<int> q2;
  auto receiver = std::async(std::launch::async, [&] { return q2.recv(); });
  std::this_thread::sleep_for(30ms);
  q2.close();
  EXPECT_FALSE(receiver.get().has_value());

  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.send(3));
  EXPECT_FALSE(q.trySend(3));
  // The value 1, whose send was still waiting at the close, is gone as well.
  EXPECT_FALSE(q.recv().has_value());
}

TEST(Handoff, TrySendDeliversOnlyToAWaitingReceiver) {
  Handoff<int> q;
  EXPECT_FALSE(q.trySend(1));  // nobody waits: dropped, not queued

  auto receiver = std::async(std::launch::async, [&] { return q.recv(Context::background().withTimeout(10s)); });
  bool delivered = false;
  // The receiver may not be waiting yet, so the offer is repeated up to 500 times, 10 ms apart:
  // about 5 s, within the receiver's own 10 s.
  for (int i = 0; i < 500 && !delivered; ++i) {
    delivered = q.trySend(2);
    if (!delivered) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(delivered);
  EXPECT_EQ(receiver.get(), 2);
  EXPECT_FALSE(q.trySend(3));  // that receiver has gone
}

// Values passed as fast as both sides can go: each arrives once, in order,
// and no side is left waiting (a lost wake-up would hang this test).
TEST(Handoff, BusyHandOversLoseNothing) {
  constexpr int kValues = 20000;
  Handoff<int> q;
  std::thread sender([&] {
    for (int i = 0; i < kValues; ++i)
      if (!q.send(i)) {
        // Not a fatal assertion: that would return from the lambda before the close, and the
        // receiving loop would never end.
        ADD_FAILURE() << "send " << i << " failed";
        break;
      }
    q.close();
  });
  // Both the next value due and the count of values received; after the first mismatch the &&
  // below stops advancing it.
  int expected = 0;
  bool inOrder = true;
  while (auto v = q.recv()) inOrder = inOrder && *v == expected++;
  sender.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(expected, kValues);
}

}  // namespace
}  // namespace qf
