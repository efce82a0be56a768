// The kernel's answer for who owns the far end of a loopback connection:
// the very socket of the four addresses, or nothing.
#include "base/socket_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "http/foreign_uid.h"
#include "http/raw_client.h"

namespace qf::http::test {
namespace {

// Connects to argv[1]:argv[2], says so, and holds the connection.
constexpr char kHoldConnection[] = R"(
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
print("connected", flush=True)
time.sleep(30)
)";

// One accepted connection and both of its addresses as the server sees them.
struct Accepted {
  int listenFd = -1;
  int clientFd = -1;  // when the client is this process
  int serverFd = -1;
  sockaddr_storage peer{};
  sockaddr_storage local{};
  std::unique_ptr<qf::test::Subprocess> foreign;

  ~Accepted() {
    for (int fd : {listenFd, clientFd, serverFd})
      if (fd >= 0) ::close(fd);
  }
  const sockaddr* peerAddr() const { return reinterpret_cast<const sockaddr*>(&peer); }
  const sockaddr* localAddr() const { return reinterpret_cast<const sockaddr*>(&local); }
};

int boundListener(int family, sockaddr_storage& addr) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  socklen_t len;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof in6;
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) return -1;
  len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

int portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

void setPort(sockaddr_storage& a, int port) {
  if (a.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<uint16_t>(port));
}

// A connection to a fresh listener of `family`, made by this process or by
// the foreign uid.
void accept(int family, bool foreign, Accepted& a) {
  sockaddr_storage listenAddr{};
  a.listenFd = boundListener(family, listenAddr);
  ASSERT_GE(a.listenFd, 0) << std::strerror(errno);
  if (foreign) {
    a.foreign = std::make_unique<qf::test::Subprocess>();
    ASSERT_FALSE(startAsForeignUser(*a.foreign, kHoldConnection,
                                    {family == AF_INET ? "127.0.0.1" : "::1", std::to_string(portOf(listenAddr))}));
    ASSERT_TRUE(a.foreign->waitForLine(std::regex("^connected$"), std::chrono::seconds(10))) << a.foreign->describe();
  } else {
    a.clientFd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ASSERT_EQ(::connect(a.clientFd, reinterpret_cast<sockaddr*>(&listenAddr), len), 0) << std::strerror(errno);
  }
  pollfd p{a.listenFd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  socklen_t len = sizeof a.peer;
  a.serverFd = ::accept4(a.listenFd, reinterpret_cast<sockaddr*>(&a.peer), &len, SOCK_CLOEXEC);
  ASSERT_GE(a.serverFd, 0) << std::strerror(errno);
  len = sizeof a.local;
  ::getsockname(a.serverFd, reinterpret_cast<sockaddr*>(&a.local), &len);
}

struct OwnerCase {
  const char* name;
  int family;
  bool foreign;
  // What the test does to the connection or its addresses before asking.
  enum class Twist { None, UnknownPeerPort, PeerWentAway, LocalOfOtherFamily } twist;
  bool found;  // else the lookup must fail
};

TEST(SocketOwner, AnswersForTheSocketOfTheFourAddressesOnly) {
  using T = OwnerCase::Twist;
  const OwnerCase cases[] = {
      {"IPv4, this process", AF_INET, false, T::None, true},
      {"IPv6, this process", AF_INET6, false, T::None, true},
      {"IPv4, another uid", AF_INET, true, T::None, true},
      {"IPv6, another uid", AF_INET6, true, T::None, true},
      {"IPv4, a port nobody connected from", AF_INET, false, T::UnknownPeerPort, false},
      {"IPv6, a port nobody connected from", AF_INET6, false, T::UnknownPeerPort, false},
      // Both ends closed, the client's first: it waits in TIME_WAIT, which the
      // kernel reports as owned by uid 0 whoever opened it.
      {"IPv4, a connection already closed", AF_INET, false, T::PeerWentAway, false},
      {"IPv6, a connection already closed", AF_INET6, false, T::PeerWentAway, false},
      {"addresses of two families", AF_INET, false, T::LocalOfOtherFamily, false},
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && !canActAsAnotherUser()) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, kNeedsRoot);
      continue;
    }
    Accepted a;
    accept(c.family, c.foreign, a);
    if (::testing::Test::HasFatalFailure()) return;
    switch (c.twist) {
      case T::None:
        break;
      case T::UnknownPeerPort:
        setPort(a.peer, portOf(a.peer) == 65535 ? 65534 : portOf(a.peer) + 1);
        break;
      case T::PeerWentAway:
        ::close(a.clientFd);
        a.clientFd = -1;
        ::close(a.serverFd);
        a.serverFd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      case T::LocalOfOtherFamily: {
        sockaddr_in6 other{};
        other.sin6_family = AF_INET6;
        other.sin6_addr = in6addr_loopback;
        other.sin6_port = htons(static_cast<uint16_t>(portOf(a.local)));
        std::memcpy(&a.local, &other, sizeof other);
        break;
      }
    }
    Result<uid_t> owner = socketOwner(a.peerAddr(), a.localAddr());
    if (c.found) {
      ASSERT_FALSE(owner.err) << owner.err.text();
      EXPECT_EQ(owner.value(), c.foreign ? kForeignUid : ::geteuid());
    } else {
      EXPECT_TRUE(owner.err) << "found uid " << owner.value();
    }
  }
}

}  // namespace
}  // namespace qf::http::test
