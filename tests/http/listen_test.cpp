#include <unistd.h>

#include <gtest/gtest.h>

#include "http/raw_client.h"
#include "http/server.h"

namespace qf::http {
namespace {

struct ListenErrorCase {
  const char* name;
  std::string addr;
  std::string error;
};
void PrintTo(const ListenErrorCase& c, std::ostream* os) { *os << c.name; }

class ListenError : public ::testing::TestWithParam<ListenErrorCase> {};

TEST_P(ListenError, ReadsLikeTheUsualText) {
  Result<Listener> listener = listenTCP(GetParam().addr);
  EXPECT_EQ(listener.err.text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenError,
    ::testing::Values(
        ListenErrorCase{"port_too_big", "127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
        ListenErrorCase{"negative_port", "127.0.0.1:-1", "listen tcp 127.0.0.1:-1: address -1: invalid port"},
        ListenErrorCase{"missing_port", "127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
        ListenErrorCase{"too_many_colons", "::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
        ListenErrorCase{"unclosed_bracket", "[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
        // The resolver would see "127.0.0.1" only, and bind it.
        ListenErrorCase{"nul_byte", std::string("127.0.0.1\0x:80", 14),
                        "listen tcp " + std::string("127.0.0.1\0x:80", 14) + ": address " +
                            std::string("127.0.0.1\0x:80", 14) + ": NUL byte in address"},
        ListenErrorCase{"unknown_service", "127.0.0.1:nosuchservice",
                        "listen tcp 127.0.0.1:nosuchservice: lookup tcp/nosuchservice: unknown port"},
        ListenErrorCase{"foreign_address", "192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Listen, BusyPort) {
  Result<Listener> first = listenTCP("127.0.0.1:0");
  ASSERT_FALSE(first.err);
  // Uses the reported address, which holds the real port, while the first listener is still open.
  Result<Listener> again = listenTCP(first.value().addr);
  EXPECT_EQ(again.err.text(), "listen tcp " + first.value().addr + ": bind: address already in use");
  ::close(first.value().fd);
}

TEST(Listen, PortZeroPicksAFreePortAndReportsIt) {
  struct {
    std::string addr;
    std::string prefix;
  } cases[] = {{"127.0.0.1:0", "127.0.0.1:"}, {"localhost:0", "127.0.0.1:"}, {"127.0.0.1:", "127.0.0.1:"}, {"[::1]:0", "[::1]:"}};
  for (const auto& c : cases) {
    Result<Listener> listener = listenTCP(c.addr);
    const Error& e = listener.err;
    // Only the bracketed address may be skipped; a failure of an IPv4 one is a test failure.
    if (e && c.addr[0] == '[') continue;  // no IPv6 loopback on this machine
    ASSERT_FALSE(e) << c.addr << ": " << e.text();
    const int fd = listener.value().fd;
    const std::string& actual = listener.value().addr;
    ASSERT_EQ(actual.rfind(c.prefix, 0), 0u) << actual;
    int port = std::stoi(actual.substr(c.prefix.size()));
    EXPECT_GT(port, 0);
    // RawClient connects to the IPv4 loopback, so the IPv6 listener is checked by its address
    // alone.
    if (c.prefix == "127.0.0.1:") {
      EXPECT_TRUE(test::RawClient(port).connected()) << c.addr;
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace qf::http
