// The real Toolbox under the attack that used to lock its panel out: more
// connections than it serves at once, each sending the head of a POST with a
// 100-byte body and then two bytes of it, to the answers that need no key
// (the page, an unknown path, a guarded route without the key, a refused
// Host). A new client is served while they hold on, and once they leave, the
// Toolbox is back to the threads and descriptors it had before.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "faults/toolbox_process.h"
#include "http/raw_client.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qf::http::test::RawClient;

TEST(PanelLockout, StalledBodiesDoNotLockThePanelOut) {
  constexpr int kAttackers = 520;  // the panel serves 512 connections at once
  if (raiseOwnFdLimit(kAttackers + 100) < kAttackers + 100)
    GTEST_SKIP() << "this process may not open " << kAttackers + 100 << " descriptors";
  Toolbox toolbox(ToolboxOptions{});
  ASSERT_TRUE(toolbox.ok());
  ASSERT_EQ(toolbox.call("GET", "/api/native-drop").status, 200);
  const auto baseline = settledFootprintOf(toolbox.pid(), 200ms);
  ASSERT_TRUE(baseline);

  const std::string host = "127.0.0.1:" + std::to_string(toolbox.port());
  const std::string heads[] = {
      "POST / HTTP/1.1\r\nHost: " + host + "\r\n",
      "POST /nowhere HTTP/1.1\r\nHost: " + host + "\r\n",
      "POST /api/upload HTTP/1.1\r\nHost: " + host + "\r\n",
      "POST /api/upload HTTP/1.1\r\nHost: evil.example\r\nX-Tray-Api-Key: " + toolbox.key() + "\r\n",
  };
  std::vector<std::unique_ptr<RawClient>> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(std::make_unique<RawClient>(toolbox.port()));
    ASSERT_TRUE(attackers.back()->connected()) << i;
    ASSERT_TRUE(attackers.back()->send(heads[i % 4] + "Content-Length: 100\r\n\r\nab")) << i;
  }

  auto start = Clock::now();
  auto page = http::test::roundTrip(toolbox.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  ASSERT_TRUE(page) << "a new client got no answer in 5 s";
  EXPECT_EQ(page->status, 200);
  std::cout << "[ figures  ] a new client was served in " << took << " ms while " << kAttackers
            << " connections stalled\n";

  attackers.clear();
  std::optional<ProcessFootprint> now;
  auto until = Clock::now() + 5s;
  do {
    std::this_thread::sleep_for(100ms);
    now = toolbox.footprint();
  } while (now && (now->threads > baseline->threads || now->fds > baseline->fds) && Clock::now() < until);
  ASSERT_TRUE(now);
  // Fewer than at the start is no leak (an idle worker thread ends after its second).
  EXPECT_LE(now->threads, baseline->threads);
  EXPECT_LE(now->fds, baseline->fds) << describeFds(toolbox.pid());
  EXPECT_EQ(toolbox.call("GET", "/api/native-drop").status, 200);
}

}  // namespace
}  // namespace qf::test
