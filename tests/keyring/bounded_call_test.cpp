// The deadline around the keyring's blocking calls: a value in time is
// handed over; past the limit the caller goes on at once and the call is
// told, through its cancellable, to give up.
#include "keyring/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(RunBounded, HandsOverAValueThatCameInTime) {
  std::optional<std::string> got =
      runBounded<std::string>(5s, [](GCancellable* cancel) { return g_cancellable_is_cancelled(cancel) ? "" : "ok"; });
  EXPECT_EQ(got, "ok");
}

// The work below ends only once it is cancelled: if the caller waited for
// it past the limit, this test would never end.
TEST(RunBounded, PastTheLimitTheCallerGoesOnAndTheCallIsCancelled) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::optional<int> got = runBounded<int>(50ms, [cancelled](GCancellable* cancel) {
    GMainContext* context = g_main_context_new();
    GSource* source = g_cancellable_source_new(cancel);
    g_source_set_callback(source, G_SOURCE_FUNC(+[](GCancellable*, gpointer) { return G_SOURCE_REMOVE; }), nullptr,
                          nullptr);
    g_source_attach(source, context);
    while (!g_cancellable_is_cancelled(cancel)) g_main_context_iteration(context, TRUE);
    g_source_destroy(source);
    g_source_unref(source);
    g_main_context_unref(context);
    cancelled->store(true);
    return 7;
  });
  EXPECT_FALSE(got.has_value());
  // The thread notices the cancellation and ends on its own.
  for (int i = 0; i < 1000 && !cancelled->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled->load());
}

}  // namespace
}  // namespace qf
