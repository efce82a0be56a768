// The panel's listen address: loopback only, whatever the settings ask for.
#include "cmd/listen_addr.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

TEST(PanelListenAddr, OnlyLoopbackHostsAreKept) {
  const struct {
    std::string asked, used, host;
    bool replaced;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", false},
      {"127.0.0.1:41235", "127.0.0.1:41235", "127.0.0.1", false},
      {"127.8.9.10:80", "127.8.9.10:80", "127.8.9.10", false},
      {"[::1]:8080", "[::1]:8080", "::1", false},
      {"[::ffff:127.0.0.1]:8080", "[::ffff:127.0.0.1]:8080", "::ffff:127.0.0.1", false},
      {"localhost:9000", "localhost:9000", "localhost", false},
      {"LocalHost:9000", "LocalHost:9000", "LocalHost", false},
      // Every interface, a network address, a name that may resolve anywhere.
      {"0.0.0.0:0", "127.0.0.1:0", "127.0.0.1", true},
      {":8080", "127.0.0.1:8080", "127.0.0.1", true},
      {"[::]:8080", "127.0.0.1:8080", "127.0.0.1", true},
      {"192.168.1.5:8080", "127.0.0.1:8080", "127.0.0.1", true},
      {"203.0.113.7:", "127.0.0.1:", "127.0.0.1", true},
      {"[fe80::1%eth0]:8080", "127.0.0.1:8080", "127.0.0.1", true},
      {"[::ffff:10.0.0.1]:8080", "127.0.0.1:8080", "127.0.0.1", true},
      {"files.example.org:80", "127.0.0.1:80", "127.0.0.1", true},
      {"localhost.example.org:80", "127.0.0.1:80", "127.0.0.1", true},
      {"128.0.0.1:80", "127.0.0.1:80", "127.0.0.1", true},
      {"127.1:80", "127.0.0.1:80", "127.0.0.1", true},
      // Not "host:port" at all: nothing to keep or replace; the listener
      // refuses it with the reason.
      {"0.0.0.0", "0.0.0.0", "", false},
      {"[::]", "[::]", "", false},
      {"::1:80", "::1:80", "", false},
      {"[::1]x:80", "[::1]x:80", "", false},
      {std::string("127.0.0.1\0.evil:80", 18), std::string("127.0.0.1\0.evil:80", 18), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ListenChoice got = panelListenAddr(c.asked);
    EXPECT_EQ(got.addr, c.used);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.replaced, c.replaced);
  }
}

}  // namespace
}  // namespace qf
