// The check whether the server can be reached: where it connects to, and a
// refusal or a listener told apart within the deadline.
#include "drive/tcp_connect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/blackhole.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

TEST(HostPortOf, TakesTheAuthorityOfTheServerURL) {
  struct Case {
    std::string url, host;
    int port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", 8080},
      {"https://files.example.test", "files.example.test", 443},
      {"http://files.example.test/base/dir", "files.example.test", 80},
      {"https://[::1]:9443/x", "::1", 9443},
      {"https://[::1]/x", "::1", 443},
      {"http://user@host:81/", "host", 81},
      {"http://host:99999", "", 0},
      {"http://host:8x", "", 0},
      {"http://[::1", "", 0},
      {"ftp://host", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    HostPort hp = hostPortOf(c.url);
    EXPECT_EQ(hp.host, c.host) << c.url;
    if (!c.host.empty()) {
      EXPECT_EQ(hp.port, c.port) << c.url;
    }
  }
}

TEST(ConnectWithin, ARefusalAndAListenerAreToldApart) {
  auto deadline = [] { return std::chrono::steady_clock::now() + 2s; };
  EXPECT_TRUE(connectWithin("127.0.0.1", closedPort(), deadline()).err);

  BlackholeListener listener;
  ASSERT_TRUE(listener.ok());
  Result<int> fd = connectWithin("localhost", listener.port(), deadline());
  ASSERT_FALSE(fd.err) << fd.err.text();
  ::close(fd.value());

  EXPECT_TRUE(connectWithin("", 80, deadline()).err);
  EXPECT_TRUE(connectWithin(std::string("127.0.0.1\0x", 11), 80, deadline()).err);
}

}  // namespace
}  // namespace qf::test
