// Time limits, streaming, disconnects, concurrency, shutdown and threads.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "base/handoff.h"
#include "http/raw_client.h"
#include "http/test_server.h"
#include "support/process_footprint.h"

namespace qf::http::test {
namespace {

using Clock = std::chrono::steady_clock;

void answerOk(Request&, ResponseWriter& w) { w.write("ok"); }

// The header limit lies far below the idle limit so a test can tell which one closed a connection:
// a close before 2000 ms cannot come from the idle timeout.
ServerOptions shortLimits() {
  ServerOptions o;
  o.headerTimeout = 300ms;
  o.idleTimeout = 2s;
  return o;
}

// Sends one byte every 50 ms until the server hangs up; returns how long that took.
long long dribbleUntilClosed(RawClient& c, const std::string& bytes) {
  // The result is a time only, not proof of a close. If the server never hangs up, the loop ends
  // with the bytes (or after 200 of them) and the wait below adds up to 3 s, so callers need an
  // upper bound to notice it.
  auto start = Clock::now();
  for (size_t i = 0; i < bytes.size() && i < 200; ++i) {
    if (!c.send(bytes.substr(i, 1))) break;
    // This wait is both the 50 ms gap between bytes and the check for a hang-up. A send alone
    // would notice late, since the kernel can still accept a byte after the peer has closed.
    if (c.waitClosed(50ms)) break;
  }
  c.waitClosed(3s);
  return msSince(start);
}

TEST(HeaderDeadline, CoversTheWholeHeaderOfTheFirstRequest) {
  TestServer s(answerOk, shortLimits());
  RawClient dribbler(s.port);
  // The text is 133 bytes without the closing blank line, so sending it all takes over 6 s. With a
  // limit of 300 ms the cut should come after about six bytes. A timer restarted by each byte
  // would never fire at 50 ms gaps, and the 2000 ms bound would fail.
  long long took = dribbleUntilClosed(dribbler, "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 'a'));
  // The bound sits 50 ms under the limit because the client connects before it starts its own
  // clock, so the server may have begun counting earlier.
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(dribbler.leftover(), "");  // cut off without an answer

  // A client that sends no byte at all must be closed as well, without waiting for a first one to
  // start the clock.
  RawClient silent(s.port);
  auto start = Clock::now();
  EXPECT_TRUE(silent.waitClosed(3s));
  EXPECT_GE(msSince(start), 250);
}

TEST(HeaderDeadline, StartsAfterTheIdleWaitOfLaterRequests) {
  TestServer s(answerOk, shortLimits());
  RawClient c(s.port);
  ASSERT_TRUE(c.send(kGet));
  ASSERT_TRUE(c.readResponse());
  // Idle longer than the header limit but within the idle limit: still served.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(c.send(kGet));
  ASSERT_TRUE(c.readResponse());
  // A dribbled second request is cut once its header takes too long.
  std::this_thread::sleep_for(100ms);
  // Counted from the first dribbled byte, not from the previous answer: had the 100 ms pause above
  // been charged to the header limit, the cut would come after about 200 ms and miss the lower
  // bound.
  long long took = dribbleUntilClosed(c, "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 'a'));
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 2000);
}

TEST(IdleTimeout, ClosesAnIdleKeepAliveConnection) {
  ServerOptions o = shortLimits();
  // Still above the 300 ms header limit, so that the 350 ms lower bound below tells the two apart:
  // a close by the header limit would come too early.
  o.idleTimeout = 400ms;
  TestServer s(answerOk, o);
  RawClient c(s.port);
  ASSERT_TRUE(c.send(kGet));
  ASSERT_TRUE(c.readResponse());
  auto start = Clock::now();
  EXPECT_TRUE(c.waitClosed(3s));
  EXPECT_GE(msSince(start), 350);
}

TEST(Streaming, FlushedChunksArriveBeforeTheHandlerEnds) {
  // The gate holds the handler between its two chunks until the client has read the first. Its 5 s
  // limit outlasts the 2 s reads, so a first chunk held back until the handler ends would fail the
  // test. Gate and flag are declared before the server because the handler uses them by reference.
  Context gate = Context::background().withCancel();
  std::atomic<bool> handlerEnded{false};
  TestServer s([&](Request&, ResponseWriter& w) {
    w.setHeader("Content-Type", "text/event-stream");
    w.write("data: first\n\n");
    w.flush();
    gate.waitFor(5s);
    w.write("data: second\n\n");
    w.flush();
    handlerEnded = true;
  });
  RawClient c(s.port);
  ASSERT_TRUE(c.send("GET /api/sse HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.readHead(2s);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.readChunk(2s), "data: first\n\n");
  EXPECT_FALSE(handlerEnded);
  gate.cancel();
  EXPECT_EQ(c.readChunk(2s), "data: second\n\n");
  // Once the handler has returned, only the empty chunk that ends a chunked body may follow.
  EXPECT_EQ(c.readChunk(2s), "");
}

struct DisconnectCase {
  const char* name;
  std::function<void(Request&)> wait;  // must return once req.ctx ends
  bool keptAlive = false;  // the request follows an answered one on its connection
};
// GoogleTest finds this overload by argument type and prints the case's name in messages instead
// of the raw bytes of the struct.
void PrintTo(const DisconnectCase& c, std::ostream* os) { *os << c.name; }

class Disconnect : public ::testing::TestWithParam<DisconnectCase> {};

TEST_P(Disconnect, CancelsTheRequestContextPromptly) {
  std::promise<void> started;
  std::promise<Clock::time_point> released;
  std::atomic<bool> cancelled{false};
  TestServer s([&](Request& r, ResponseWriter& w) {
    // The warm-up request must leave before the promises are touched: setting one a second time
    // throws.
    if (r.path == "/first") return (void)w.write("ok");
    started.set_value();
    GetParam().wait(r);
    // Read from the request's own context, so a wait that ended for another reason, such as its
    // own 10 s limit, does not pass as a cancellation.
    cancelled = r.ctx.done();
    released.set_value(Clock::now());
  });
  RawClient c(s.port);
  if (GetParam().keptAlive) {
    ASSERT_TRUE(c.send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.readResponse());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(c.send(kGet));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  // The handler signals just before it starts to wait. This pause lets it get into the wait, so
  // the latency measured is that of waking it.
  std::this_thread::sleep_for(50ms);
  // Taken before the close, so the time spent closing counts towards the latency and the figure is
  // never too low. The limit below is 100 ms in microseconds.
  auto closedAt = Clock::now();
  c.close();
  auto f = released.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(f.get() - closedAt).count();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(latency, 100000) << latency << " us";
  RecordProperty("release_latency_us", std::to_string(latency));
  EXPECT_TRUE(eventually([&] { return s.server.openConnections() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, Disconnect,
    ::testing::Values(DisconnectCase{"context_wait", [](Request& r) { r.ctx.waitFor(10s); }},
                      DisconnectCase{"handoff_receive",
                                     [](Request& r) {
                                       // Nobody sends on this handoff, so the receive can only end
                                       // through its context. That context is derived from the
                                       // request's, which shows that cancelling the parent reaches
                                       // a wait on the child.
                                       Handoff<std::string> events;
                                       EXPECT_FALSE(events.recv(r.ctx.withTimeout(10s)));
                                     }},
                      DisconnectCase{"context_wait_on_a_kept_alive_connection",
                                     [](Request& r) { r.ctx.waitFor(10s); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Long-lived handlers that end when their client leaves (or after 10 s).
struct Streams {
  explicit Streams(ServerOptions o = {})
      : server(
            [this](Request& r, ResponseWriter& w) {
              if (r.path != "/stream") return answerOk(r, w);
              w.flush();
              ++running;
              r.ctx.waitFor(10s);
              --running;
            },
            o) {}
  // Must stay declared before the server: members are destroyed in reverse order, so the counter
  // outlives the server whose handlers still decrement it.
  std::atomic<int> running{0};
  TestServer server;
};

TEST(Concurrency, ManyLongStreamsDoNotBlockAShortRequest) {
  Streams st;
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<RawClient>(st.server.port));
    ASSERT_TRUE(streams.back()->send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  // Reaching 64 means that all the handlers are inside their wait at the same moment; only then
  // does the short request below prove anything.
  ASSERT_TRUE(eventually([&] { return st.running == 64; }));
  auto start = Clock::now();
  auto r = roundTrip(st.server.port, kGet);
  long long took = msSince(start);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_LT(took, 1000);
  // Dropping the clients is what ends the handlers, each of which would otherwise wait out its 10
  // s.
  streams.clear();
  EXPECT_TRUE(eventually([&] { return st.running == 0 && st.server.server.openConnections() == 0; }));
}

// Past the cap a newcomer takes the slot of an idle connection; streams at
// work keep theirs, and with nothing to free the newcomer is served all the
// same (the library's own limit lies at the descriptor limit).
TEST(Concurrency, ConnectionsBeyondTheCapTakeTheSlotOfAnIdleOne) {
  ServerOptions o;
  // The streams a and b plus the idle connection fill the cap of 3, so the client named third is
  // the fourth connection. Both streams must be running before it arrives, which leaves the
  // answered connection as the one to give way.
  o.maxConnections = 3;
  Streams st(o);
  RawClient a(st.server.port), b(st.server.port), idle(st.server.port);
  ASSERT_TRUE(a.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return st.running == 2; }));
  ASSERT_TRUE(idle.send(kGet));
  ASSERT_TRUE(idle.readResponse());
  RawClient third(st.server.port);
  ASSERT_TRUE(third.send(kGet));
  auto r = third.readResponse(false, 3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(idle.waitClosed(1s));
  // Both handlers are still waiting, so neither stream was cancelled to make room.
  EXPECT_EQ(st.running, 2);
  RawClient fourth(st.server.port);
  ASSERT_TRUE(fourth.send(kGet));
  EXPECT_TRUE(fourth.readResponse(false, 3s));
}

TEST(Shutdown, LetsARunningRequestFinishWithinGrace) {
  std::promise<void> started;
  TestServer s([&](Request& r, ResponseWriter& w) {
    if (r.path != "/slow") return answerOk(r, w);
    started.set_value();
    std::this_thread::sleep_for(300ms);
    w.write("done");
  });
  RawClient busy(s.port), idle(s.port), fresh(s.port);
  ASSERT_TRUE(idle.send(kGet));
  ASSERT_TRUE(idle.readResponse());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  auto start = Clock::now();
  Error e = s.stop(3s);
  long long took = msSince(start);
  EXPECT_FALSE(e) << e.text();
  EXPECT_FALSE(s.serveResult) << s.serveResult.text();
  // The handler sleeps 300 ms from its signal, so a stop that returns much sooner did not wait for
  // it. The upper bound lies below the 3 s grace and shows that the stop ended with the request,
  // not with the grace.
  EXPECT_GE(took, 200);
  EXPECT_LT(took, 2500);
  auto r = busy.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.waitClosed(1s));
  EXPECT_TRUE(idle.waitClosed(1s));
  // A client that has sent nothing still waits in the kernel, never handed
  // to the server; the first request it sends now meets a closed door.
  fresh.send(kGet);
  EXPECT_TRUE(fresh.waitClosed(1s));
  EXPECT_EQ(RawClient(s.port).connected(), false);
}

TEST(Shutdown, ClosesIdleConnectionsAtOnce) {
  TestServer s(answerOk);
  RawClient kept(s.port), fresh(s.port);
  ASSERT_TRUE(kept.send(kGet));
  ASSERT_TRUE(kept.readResponse());
  ASSERT_TRUE(eventually([&] { return s.server.openConnections() == 2; }));
  auto start = Clock::now();
  EXPECT_FALSE(s.stop(5s));
  // With no request running, the 5 s grace must not be used up.
  EXPECT_LT(msSince(start), 1000);
  EXPECT_TRUE(kept.waitClosed(1s));
  EXPECT_TRUE(fresh.waitClosed(1s));
  EXPECT_EQ(s.server.openConnections(), 0u);
}

TEST(Shutdown, CancelsAStuckRequestAfterGrace) {
  std::promise<void> started;
  std::atomic<bool> sawCancel{false};
  TestServer s([&](Request& r, ResponseWriter& w) {
    // Only 7 of the 100 promised bytes are sent, so the answer is plainly unfinished when the
    // grace runs out.
    w.setHeader("Content-Length", "100");
    w.write("partial");
    w.flush();
    started.set_value();
    sawCancel = r.ctx.waitFor(10s);
    w.write("more");  // the socket is gone; must not hang or crash
  });
  RawClient c(s.port);
  ASSERT_TRUE(c.send(kGet));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  auto start = Clock::now();
  Error e = s.stop(300ms);
  long long took = msSince(start);
  // Running out of grace is reported to the caller of stop, while serving itself still ends
  // without an error, as checked last.
  EXPECT_EQ(e.kind(), ErrorKind::Timeout) << e.text();
  EXPECT_GE(took, 280);
  EXPECT_LT(took, 1500);
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(c.waitClosed(1s));
  EXPECT_FALSE(s.serveResult);
}

// An event stream has no end to wait for: shutdown ends it at once, and its
// client sees the stream end cleanly.
TEST(Shutdown, EndsAnEventStreamAtOnce) {
  std::promise<void> started;
  TestServer s([&](Request& r, ResponseWriter& w) {
    w.write("data: 1\n\n");
    w.flush();
    started.set_value();
    r.ctx.waitFor(10s);
  });
  RawClient c(s.port);
  ASSERT_TRUE(c.send(kGet));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  auto start = Clock::now();
  Error e = s.stop(3s);
  EXPECT_FALSE(e) << e.text();
  // One tenth of the grace: a stop that waited for the handler as for an ordinary request would
  // take the full 3 s. Unlike the stuck request above, this answer declares no length.
  EXPECT_LT(msSince(start), 300);
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data: 1\n\n");
  EXPECT_TRUE(c.waitClosed(1s));
}

TEST(Shutdown, IsIdempotentAndSafeFromSeveralThreads) {
  TestServer s(answerOk);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (s.server.shutdown(1s)) ++failures;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(s.stop(1s));
  // A server shut down before serving does not serve.
  Server late(answerOk);
  // Nothing is running, so even a grace of zero must succeed. The serve call below then has to
  // return by itself and without an error; if it served, the test would hang.
  EXPECT_FALSE(late.shutdown(0ms));
  Result<Listener> listener = listenTCP("127.0.0.1:0");
  ASSERT_FALSE(listener.err);
  EXPECT_FALSE(late.serve(listener.value().fd));
}

// The library's threads take the listener out of their epoll sets as the
// server stops, some while they are busy with connections arriving: that
// must never end the process (the library calls the second removal of the
// same listener a fatal error).
TEST(Shutdown, WhileConnectionsPourInNeverAbortsTheProcess) {
  for (int round = 0; round < 100; ++round) {
    auto s = std::make_unique<TestServer>(answerOk);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&, port = s->port] {
        while (!stop) {
          RawClient c(port);
          while (!stop && c.send(kGet) && c.readResponse(false, 200ms)) {
          }
        }
      });
    // The pause runs from 2 to 6 ms over the rounds, so the stop meets the arriving connections at
    // different moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
    // Stop the server before telling the clients to quit: set the other way round, the flag would
    // end the stream of connections that this test needs during the shutdown.
    s->stop(0ms);
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(s->server.openConnections(), 0u) << "round " << round;
  }
}

TEST(Threads, NoneLeftBehindAfterManyConnections) {
  TestServer s(answerOk);
  ASSERT_TRUE(roundTrip(s.port, kGet));  // every long-lived thread exists by now
  ASSERT_TRUE(eventually([&] { return s.server.openConnections() == 0; }));
  const int baseline = qf::test::settledFootprintOf(::getpid(), 100ms).value_or(qf::test::ProcessFootprint{}).threads;
  auto threads = [] { return qf::test::footprintOf(::getpid()).value_or(qf::test::ProcessFootprint{}).threads; };
  for (int i = 0; i < 200; ++i) {
    RawClient c(s.port);
    ASSERT_TRUE(c.connected());
    // Every other client leaves without sending a byte, so connections that never carried a
    // request are covered too.
    if (i % 2 == 0) {
      ASSERT_TRUE(c.send(kGet));
      ASSERT_TRUE(c.readResponse());
    }
  }
  // Polled, because the server may notice the last client's close only after the loop has ended.
  EXPECT_TRUE(eventually([&] { return s.server.openConnections() == 0 && threads() <= baseline; }))
      << threads() << " threads, baseline " << baseline;
}

// Context switches of every thread of this process except the caller.
long long otherThreadsSwitches() {
  long long total = 0;
  // The caller is left out because its own sleep between two counts would show up as a switch.
  std::string self = std::to_string(::syscall(SYS_gettid));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (e.path().filename() == self) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    // Both counters are matched at the start of the line, since the voluntary one's name is also
    // contained in the other's. A thread that ends during the walk leaves a file that cannot be
    // read and adds nothing.
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoll(line.substr(line.find(':') + 1));
  }
  return total;
}

TEST(Threads, NoWakeUpsWhileIdle) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer's own thread wakes up periodically";
#endif
  TestServer s(answerOk);
  RawClient keptAlive(s.port);
  ASSERT_TRUE(keptAlive.send(kGet));
  ASSERT_TRUE(keptAlive.readResponse());
  // Lets the work after the answer die down before the first count. The connection stays open
  // during the measured second, so holding an idle client must not wake a thread either; a single
  // periodic tick would fail the test.
  std::this_thread::sleep_for(100ms);
  long long before = otherThreadsSwitches();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(otherThreadsSwitches() - before, 0);
}

TEST(Handler, ThatThrowsLosesOnlyItsConnection) {
  TestServer s([](Request& r, ResponseWriter& w) {
    // Thrown before anything is written, so the client must see a bare close with no bytes of an
    // answer. The request on a new connection afterwards shows that the server goes on serving.
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.write("ok");
  });
  RawClient c(s.port);
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(c.waitClosed(2s));
  EXPECT_EQ(c.leftover(), "");
  auto r = roundTrip(s.port, kGet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace qf::http::test
