// The real Toolbox under three attacks on its connection handling, each by a
// client without the key: heads made of a great many tiny header lines, a
// flood of idle connections that reconnect as soon as they are closed, and
// idle keep-alive connections beyond the descriptor limit. The panel's memory
// stays bounded and a normal client is still served promptly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "faults/toolbox_process.h"
#include "http/raw_client.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using qf::http::test::connectNonBlocking;
using Clock = std::chrono::steady_clock;
using qf::http::test::RawClient;

// How long a fresh client waits for the answer to "GET /".
long long msToServePage(const Toolbox& toolbox) {
  auto start = Clock::now();
  RawClient c(toolbox.port());
  if (!c.connected()) return -1;
  c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(toolbox.port()) + "\r\nConnection: close\r\n\r\n");
  auto r = c.readResponse(false, 10s);
  if (!r || r->status != 200) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ConnectionAttacks, TinyHeaderLinesDoNotAmplifyMemory) {
  constexpr int kConnections = 60;
  if (raiseOwnFdLimit(kConnections + 100) < kConnections + 100) GTEST_SKIP() << "too few descriptors";
  Toolbox toolbox(ToolboxOptions{});
  ASSERT_TRUE(toolbox.ok());
  const auto before = settledFootprintOf(toolbox.pid(), 200ms);
  ASSERT_TRUE(before);

  // Just under a megabyte of head each, to a route that takes a body, which
  // then never comes.
  std::string head = "POST /logo.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(toolbox.port()) +
                     "\r\nContent-Length: 1000000\r\n";
  for (int i = 0; i < 346000; ++i) head += "a:\n";
  std::vector<int> fds;
  std::vector<size_t> sent(kConnections, 0);
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(connectNonBlocking(toolbox.port()));
    ASSERT_GE(fds.back(), 0);
  }
  auto until = Clock::now() + 60s;
  size_t done = 0;
  std::vector<bool> finished(kConnections, false);
  while (done < fds.size() && Clock::now() < until) {
    std::vector<pollfd> p;
    std::vector<size_t> who;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (finished[i]) continue;
      p.push_back({fds[i], POLLOUT, 0});
      who.push_back(i);
    }
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      size_t i = who[k];
      if (!p[k].revents) continue;
      ssize_t n = ::send(fds[i], head.data() + sent[i], head.size() - sent[i], MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<size_t>(n);
      // Refused before the end (the panel answered and closed) counts as done.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent[i] == head.size()) {
        finished[i] = true;
        ++done;
      }
    }
  }
  std::this_thread::sleep_for(500ms);
  const auto after = toolbox.footprint();
  ASSERT_TRUE(after);
  long long grewKiB = static_cast<long long>(after->rssKiB) - static_cast<long long>(before->rssKiB);
  RecordProperty("rss_growth_kib", std::to_string(grewKiB));
  EXPECT_LT(grewKiB, 10 * 1024) << "resident memory went from " << before->rssKiB << " KiB to " << after->rssKiB;
  for (int fd : fds) ::close(fd);
}

TEST(ConnectionAttacks, AFloodOfIdleConnectionsDoesNotSlowThePage) {
  constexpr int kIdle = 1500;
  if (raiseOwnFdLimit(kIdle + 200) < kIdle + 200) GTEST_SKIP() << "too few descriptors";
  Toolbox toolbox(ToolboxOptions{.softFdLimit = 1024});
  ASSERT_TRUE(toolbox.ok());

  // Each attacker connects, sends nothing, and connects again as soon as it
  // is closed.
  std::atomic<bool> attacking{true};
  std::vector<int> fds(kIdle, -1);
  for (auto& fd : fds) fd = connectNonBlocking(toolbox.port());
  std::thread churn([&] {
    std::vector<pollfd> p(fds.size());
    while (attacking) {
      for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        if (::recv(fds[i], buf, sizeof buf, 0) > 0) continue;
        ::close(fds[i]);
        fds[i] = connectNonBlocking(toolbox.port());
      }
    }
  });
  std::this_thread::sleep_for(1500ms);  // the flood has settled in

  std::vector<long long> took;
  for (int i = 0; i < 5; ++i) {
    took.push_back(msToServePage(toolbox));
    std::this_thread::sleep_for(200ms);
  }
  attacking = false;
  churn.join();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  ASSERT_TRUE(std::none_of(took.begin(), took.end(), [](long long ms) { return ms < 0; })) << "a page was not served";
  std::sort(took.begin(), took.end());
  RecordProperty("median_ms", std::to_string(took[2]));
  EXPECT_LT(took[2], 200) << "median of five: " << took[2] << " ms; slowest " << took.back() << " ms";
}

// What a browser can hold: a few hundred kept-alive connections, each idle
// after its page, each with a thread of the server's own.
TEST(ConnectionAttacks, ThreeHundredIdleKeepAliveConnectionsDoNotSlowThePage) {
  constexpr int kIdle = 300;
  if (raiseOwnFdLimit(kIdle + 100) < kIdle + 100) GTEST_SKIP() << "too few descriptors";
  Toolbox toolbox(ToolboxOptions{});
  ASSERT_TRUE(toolbox.ok());
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(toolbox.port()) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(toolbox.port()));
    ASSERT_TRUE(idle.back()->send(get));
    ASSERT_TRUE(idle.back()->readResponse(false, 5s)) << i;
  }
  std::vector<long long> took;
  for (int i = 0; i < 5; ++i) took.push_back(msToServePage(toolbox));
  ASSERT_TRUE(std::none_of(took.begin(), took.end(), [](long long ms) { return ms < 0; })) << "a page was not served";
  std::sort(took.begin(), took.end());
  RecordProperty("median_ms", std::to_string(took[2]));
  EXPECT_LT(took[2], 50) << "median of five: " << took[2] << " ms; slowest " << took.back() << " ms";
}

TEST(ConnectionAttacks, IdleKeepAliveConnectionsBeyondTheDescriptorLimitLockNobodyOut) {
  constexpr int kIdle = 70;
  if (raiseOwnFdLimit(kIdle + 100) < kIdle + 100) GTEST_SKIP() << "too few descriptors";
  Toolbox toolbox(ToolboxOptions{.softFdLimit = 64});
  ASSERT_TRUE(toolbox.ok());

  // Each asks for the page on a kept-alive connection, then stays silent.
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(toolbox.port()) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(toolbox.port()));
    idle.back()->send(get);
  }
  for (auto& c : idle) c->readResponse(false, 200ms);

  long long ms = msToServePage(toolbox);
  RecordProperty("newcomer_ms", std::to_string(ms));
  EXPECT_GE(ms, 0) << "the newcomer was not served";
  EXPECT_LT(ms, 1000);
}

}  // namespace
}  // namespace qf::test
