// Clients that stall: a body that stops coming, an answer nobody takes, a
// head dribbled in. None may hold a connection's thread for ever, and a
// server full of them still serves a newcomer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "http/raw_client.h"
#include "http/test_server.h"
#include "support/process_footprint.h"

namespace qf::http::test {
namespace {

using Clock = std::chrono::steady_clock;

// "/read" reads the whole body before it answers, "/big" answers 64 MiB,
// anything else answers at once without touching the body.
void endpoints(Request& r, ResponseWriter& w) {
  if (r.path == "/read") {
    std::string body;
    bool whole = r.readBodyPrefix(body, 1 << 20);
    w.writeHeader(whole ? 200 : 400);
    w.write(whole ? "read" : "broken body");
    return;
  }
  if (r.path == "/big") {
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 64 && w.write(mib); ++i) {
    }
    return;
  }
  w.write("ok");
}

TEST(Stall, AnAnswerDoesNotWaitOnABodyItDidNotRead) {
  TestServer s(endpoints);
  RawClient c(s.port);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // The 98 bytes still owed never come: the server gives up on them instead
  // of holding the connection's thread until the client leaves.
  auto start = Clock::now();
  EXPECT_TRUE(c.waitClosed(5s));
  EXPECT_LT(msSince(start), 3000);
  EXPECT_TRUE(eventually([&] { return s.server.openConnections() == 0; }));
}

struct BodyStallCase {
  const char* name;
  std::string request;  // a head and the part of its body that is sent
};
void PrintTo(const BodyStallCase& c, std::ostream* os) { *os << c.name; }

class BodyStall : public ::testing::TestWithParam<BodyStallCase> {};

TEST_P(BodyStall, EndsTheConnectionAfterTheIdleLimit) {
  ServerOptions o;
  o.idleTimeout = 400ms;
  std::promise<Clock::time_point> readEnded;
  TestServer s(
      [&](Request& r, ResponseWriter& w) {
        endpoints(r, w);
        readEnded.set_value(Clock::now());
      },
      o);
  RawClient c(s.port);
  auto start = Clock::now();
  ASSERT_TRUE(c.send(GetParam().request));
  auto ended = readEnded.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the handler still waits for the body";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended.get() - start).count();
  EXPECT_GE(took, 350);
  // A body that never ends cannot be followed by an answer on the same
  // connection: it is closed without one.
  EXPECT_TRUE(c.waitClosed(3s));
  EXPECT_EQ(c.leftover(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyStall,
    ::testing::Values(
        BodyStallCase{"length", "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"},
        BodyStallCase{"chunk_size_line", "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1"},
        BodyStallCase{"chunk_data", "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab"},
        BodyStallCase{"trailer", "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stall, AnAnswerNobodyTakesEndsAfterTheIdleLimit) {
  ServerOptions o;
  o.idleTimeout = 400ms;
  std::promise<void> handlerEnded;
  TestServer s(
      [&](Request& r, ResponseWriter& w) {
        endpoints(r, w);
        handlerEnded.set_value();
      },
      o);
  RawClient c(s.port);
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The client reads nothing; once the socket buffers are full, the writes
  // wait for it, and not for ever.
  EXPECT_EQ(handlerEnded.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return s.server.openConnections() == 0; }));
}

// One way for a client to take a connection and then stall.
struct Staller {
  const char* name;
  std::function<void(RawClient&)> start;
  bool dribbles = false;  // goes on sending a byte now and then
  // Holds its slot; false where the server ends the connection by itself (an
  // answer that needed no body ends it rather than wait for the body), or
  // hands the slot of a client that has sent nothing to the next newcomer.
  bool holdsSlot = true;
};
void PrintTo(const Staller& c, std::ostream* os) { *os << c.name; }

class FullOfStalledClients : public ::testing::TestWithParam<Staller> {};

// With every slot taken by stalled clients, a newcomer is served within a
// couple of seconds, long before any of the time limits (5 s for a head,
// 120 s for a body or an answer) would have freed a slot; when the stalled
// clients leave, the threads and descriptors they cost are gone too.
TEST_P(FullOfStalledClients, StillServeANewcomer) {
  ServerOptions o;
  o.maxConnections = 8;
  TestServer s(endpoints, o);
  ASSERT_TRUE(roundTrip(s.port, kGet));  // every long-lived thread exists by now
  ASSERT_TRUE(eventually([&] { return s.server.openConnections() == 0; }));
  const auto baseline = qf::test::settledFootprintOf(::getpid(), 100ms).value_or(qf::test::ProcessFootprint{});

  // More of them than there are slots, as an attacker would open.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<RawClient>(s.port));
    ASSERT_TRUE(stalled.back()->connected());
    GetParam().start(*stalled.back());
  }
  if (GetParam().holdsSlot) {
    ASSERT_TRUE(eventually([&] { return s.server.openConnections() >= 8; }));
  }
  std::atomic<bool> attacking{true};
  std::thread dribbler([&] {
    while (attacking && GetParam().dribbles) {
      for (auto& c : stalled) c->send(" ");
      std::this_thread::sleep_for(200ms);
    }
  });

  auto start = Clock::now();
  auto r = roundTrip(s.port, kGet);
  long long took = msSince(start);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_LT(took, 3000);
  RecordProperty("newcomer_ms", std::to_string(took));

  attacking = false;
  dribbler.join();
  stalled.clear();
  auto now = [] { return qf::test::footprintOf(::getpid()).value_or(qf::test::ProcessFootprint{}); };
  EXPECT_TRUE(eventually(
      [&] { return s.server.openConnections() == 0 && now().threads <= baseline.threads && now().fds <= baseline.fds; },
      5s))
      << now().threads << " threads, " << now().fds << " descriptors; baseline " << baseline.threads << ", "
      << baseline.fds;
}

// The head of a POST whose body then stops, for `target`.
std::function<void(RawClient&)> stalledBody(std::string target) {
  return [target](RawClient& c) { c.send("POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab"); };
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FullOfStalledClients,
    ::testing::Values(
        Staller{"silent", [](RawClient&) {}, false, false},
        Staller{"dribbling_a_head", [](RawClient& c) { c.send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "); }, true},
        Staller{"stalled_body_after_the_answer", stalledBody("/"), false, false},
        Staller{"stalled_body_being_read", stalledBody("/read")},
        Staller{"not_taking_the_answer", [](RawClient& c) { c.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qf::http::test
