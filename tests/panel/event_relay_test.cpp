// The live event relay through the real router and HTTP server: its answers,
// the frames it writes, and that every subscription lets go of its server
// stream and its threads when it ends, however it ends.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "client/scripted_server.h"
#include "client/sse_parser.h"
#include "http/raw_client.h"
#include "panel/panel_with_standin.h"
#include "support/blackhole.h"
#include "support/http_stream.h"
#include "support/process_footprint.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpStream;
using test::Override;
using test::ScriptedServer;

const std::string kScannerError = "ParseSSE: scanner error: ";

// This process, the panel's: threads, descriptors and resident memory.
test::ProcessFootprint ownFootprint() { return test::footprintOf(::getpid()).value_or(test::ProcessFootprint{}); }

// Polls until cond holds; false when the time passes first.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class EventRelay : public test::PanelWithStandIn {
 protected:
  std::string sseURL() const { return panel->url(std::string("/api/sse?token=") + kKey); }

  // The thread and descriptor counts of this process once nothing of a
  // subscription is left.
  using Counts = test::ProcessFootprint;
  Counts settledCounts() const {
    return test::settledFootprintOf(::getpid(), 100ms).value_or(test::ProcessFootprint{});
  }
  void expectBackTo(const Counts& base) {
    Counts now;
    bool settled = eventually(
        [&] {
          now = ownFootprint();
          return now.threads <= base.threads && now.fds <= base.fds;
        },
        5s);
    EXPECT_TRUE(settled) << "threads " << now.threads << " (were " << base.threads << "), descriptors " << now.fds
                         << " (were " << base.fds << ")";
  }
  // Runs a subscription's round twice: the first leaves the connection pool
  // as every later one will, so the second must end where it began.
  void twoRoundsEndWhereTheyBegan(const std::string& name, const std::function<void()>& round) {
    Counts base{};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(name + (i ? ", again" : ""));
      if (i) base = settledCounts();
      round();
    }
    expectBackTo(base);
  }
  bool serverStreamsDropTo(int n, std::chrono::milliseconds timeout) {
    return eventually([&] { return standin().openStreams() == n; }, timeout);
  }
  // The counts once one subscription has come and gone the way the test's
  // will: the connection pool then holds the unit it keeps for the server.
  Counts countsAfterOneSubscription() {
    {
      HttpStream warm(sseURL());
      EXPECT_EQ(warm.waitForStatus(5s), 200);
      EXPECT_TRUE(standin().waitForOpenStreams(1));
    }
    EXPECT_TRUE(subscriptionsEnded(5s));
    return settledCounts();
  }

  // Every subscription has ended on the panel's side too (its handler has
  // returned and handed its pooled connection unit back).
  bool subscriptionsEnded(std::chrono::milliseconds timeout) {
    return serverStreamsDropTo(0, timeout) &&
           eventually([&] { return panel->server().openConnections() == 0; }, timeout);
  }
};

TEST_F(EventRelay, OnlyGetWithTheKey) {
  login();
  auto r = call("POST", "/api/sse");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "{\"error\":\"GET bekleniyor\"}\n");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  r = test::httpRequest("POST", panel->url("/api/sse"), "");
  EXPECT_EQ(r.status, 403);
  r = test::httpGet(panel->url("/api/sse?token=" + std::string(kKey).substr(1)));
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(requestsUnder("/api/events/stream").empty());
}

TEST_F(EventRelay, StreamThatCannotOpen) {
  auto r = call("GET", "/api/sse");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"oturum açılmadı\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");

  login();
  ASSERT_TRUE(standin().override(Override{.path = "/api/events/stream", .status = 401, .body = "{}", .times = 1}));
  r = call("GET", "/api/sse");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"SSE bağlantısı başarısız: HTTP 401\"}\n");

  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closedPort());
  useServer(closed);
  r = call("GET", "/api/sse");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json(), json({{"error", closed + ": Sunucuya bağlanılamadı (Bağlantı reddedildi). Sunucunun açık "
                                              "olduğundan emin olun."}}))
      << r.body;
}

TEST_F(EventRelay, FramesOnlyDataPayloads) {
  login();
  HttpStream s(sseURL());
  ASSERT_EQ(s.waitForStatus(5s), 200);
  const auto headers = s.headers();
  EXPECT_EQ(test::findHeader(headers, "Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(test::findHeader(headers, "Cache-Control"), "no-store");
  EXPECT_EQ(test::findHeader(headers, "X-Accel-Buffering"), "no");
  EXPECT_EQ(test::findHeader(headers, "X-Frame-Options"), "DENY");
  EXPECT_EQ(test::findHeader(headers, "X-Content-Type-Options"), "nosniff");
  ASSERT_TRUE(standin().waitForOpenStreams(1));

  ASSERT_TRUE(standin().push(
      "retry: 3000\n"
      ": a comment\n"
      "event: audit\n"
      "id: 41\n"
      "data: {\"action\":\"LOGIN\",\"n\":1.50}\n"
      "\n"
      "Data: capital D is no data line\n"
      "data:\n"
      "data:    \t \n"
      "data:{\"b\":2}\r\n"
      "\r\n"
      // A browser ends lines at CR too: none may reach it inside a frame.
      "data: {\"c\":3}\revent: evil\rid: 42\rretry: 1\r\n"
      "event: multi\n"
      "data: first line\n"
      "data:   second line  \n"
      "\n"
      "data: <b>&amp;</b>"));
  ASSERT_TRUE(standin().push("\n"));  // the last line completes in a later piece
  ASSERT_TRUE(s.waitForText("<b>&amp;</b>", 5s));
  ASSERT_TRUE(standin().closeStreams());
  // The answer ends right after the last frame.
  ASSERT_TRUE(s.waitForEnd(5s));
  EXPECT_FALSE(s.error()) << s.error().text();
  EXPECT_EQ(s.body(),
            "data: {\"action\":\"LOGIN\",\"n\":1.50}\n\n"
            "data: {\"b\":2}\n\n"
            "data: {\"c\":3}\n\n"
            "data: first line\n\n"
            "data: second line\n\n"
            "data: <b>&amp;</b>\n\n");
}

TEST_F(EventRelay, EachSubscriptionGetsEveryFrame) {
  login();
  HttpStream a(sseURL()), b(sseURL());
  ASSERT_EQ(a.waitForStatus(5s), 200);
  ASSERT_EQ(b.waitForStatus(5s), 200);
  // Two panel clients, two server streams.
  ASSERT_TRUE(standin().waitForOpenStreams(2));
  std::string want;
  for (int i = 0; i < 50; ++i) {
    json event{{"action", "UPLOAD"}, {"i", i}};
    ASSERT_TRUE(standin().pushEvent(event));
    want += "data: " + event.dump() + "\n\n";
  }
  ASSERT_TRUE(a.waitForText("\"i\":49", 5s));
  ASSERT_TRUE(b.waitForText("\"i\":49", 5s));
  EXPECT_EQ(a.body(), want);
  EXPECT_EQ(b.body(), want);

  // One leaving does not disturb the other.
  a.close();
  ASSERT_TRUE(serverStreamsDropTo(1, 2s));
  ASSERT_TRUE(standin().pushEvent(json{{"after", true}}));
  EXPECT_TRUE(b.waitForText("data: {\"after\":true}\n\n", 5s));
}

// Events that arrive in one piece reach the relay back to back and may share
// a send: each still comes out whole, once and in order, and the last one
// goes out without a further event behind it.
TEST_F(EventRelay, BurstsArriveWholeAndInOrder) {
  login();
  HttpStream s(sseURL());
  ASSERT_EQ(s.waitForStatus(5s), 200);
  ASSERT_TRUE(standin().waitForOpenStreams(1));
  std::string raw, want;
  for (int round = 0; round < 3; ++round) {
    raw.clear();
    for (int i = 0; i < 3000; ++i) {
      std::string payload = "{\"round\":" + std::to_string(round) + ",\"i\":" + std::to_string(i) + "}";
      raw += "data: " + payload + "\n\n";
      want += "data: " + payload + "\n\n";
    }
    ASSERT_TRUE(standin().push(raw));
    ASSERT_TRUE(s.waitForText("{\"round\":" + std::to_string(round) + ",\"i\":2999}\n\n", 10s));
  }
  EXPECT_EQ(s.body(), want);
}

// A panel client that stops reading holds the relay back, and the relay in
// turn stops reading the server: 64 MiB of events pushed meanwhile wait on
// the server's side, not in the panel's memory. Once the client reads again
// every event arrives, in order.
TEST_F(EventRelay, AClientThatStopsReadingHoldsTheServerBack) {
  login();
  http::test::RawClient client(std::stoi(panel->port()));
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(std::string("GET /api/sse?token=") + kKey + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto head = client.readHead();
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(standin().waitForOpenStreams(1));

  constexpr int kEvents = 2048;
  const std::string filler(32 << 10, 'e');  // 64 MiB in all
  // The test's own 8 MiB pushes must not stay in this process's memory:
  // a fixed threshold keeps them out of the heap, which would keep them.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const long before = ownFootprint().rssKiB;
  for (int i = 0; i < kEvents;) {
    std::string raw;
    for (int j = 0; j < 256; ++j, ++i) raw += "data: {\"i\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}\n\n";
    ASSERT_TRUE(standin().push(raw));
  }
  std::this_thread::sleep_for(1500ms);  // time for anything that would pile up to do so
  const long grown = ownFootprint().rssKiB - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory back (ASan's quarantine),
  // so resident memory says nothing here; the rest of the test still holds.
  (void)grown;
#else
  EXPECT_LT(grown, 16 << 10) << "the panel grew by " << grown << " KiB while its client did not read";
#endif

  std::string body;
  int next = 0;
  bool inOrder = true;
  while (next < kEvents) {
    std::optional<std::string> chunk = client.readChunk(10s);
    if (!chunk || chunk->empty()) break;
    body += *chunk;
    size_t end;
    while ((end = body.find("\n\n")) != std::string::npos) {
      inOrder = inOrder && body.rfind("data: {\"i\":" + std::to_string(next) + ",", 0) == 0;
      ++next;
      body.erase(0, end + 2);
    }
  }
  EXPECT_EQ(next, kEvents);
  EXPECT_TRUE(inOrder);
}

TEST_F(EventRelay, LongLinesUpToTheLimitPassWhole) {
  login();
  HttpStream s(sseURL());
  ASSERT_EQ(s.waitForStatus(5s), 200);
  ASSERT_TRUE(standin().waitForOpenStreams(1));
  std::string payload = "\"" + std::string(kSseMaxLine - 16, 'y') + "\"";
  ASSERT_TRUE(standin().push("data: " + payload + "\n"));
  ASSERT_TRUE(s.waitForText("\"\n\n", 10s));
  EXPECT_EQ(s.body(), "data: " + payload + "\n\n");
}

TEST_F(EventRelay, ServerEndingTheStreamEndsTheAnswer) {
  struct Case {
    const char* name;
    std::function<void()> end;
    bool logged;
  };
  const Case cases[] = {
      {"the server closes its stream", [] { ASSERT_TRUE(standin().closeStreams()); }, false},
      {"a line over the limit", [] { ASSERT_TRUE(standin().push("data: " + std::string(kSseMaxLine, 'z'))); },
       true},
  };
  login();
  for (const auto& c : cases) {
    twoRoundsEndWhereTheyBegan(c.name, [&] {
      testing::internal::CaptureStderr();
      {
        HttpStream s(sseURL());
        ASSERT_EQ(s.waitForStatus(5s), 200);
        ASSERT_TRUE(standin().waitForOpenStreams(1));
        ASSERT_TRUE(standin().push("data: before\n"));
        ASSERT_TRUE(s.waitForText("data: before\n\n", 5s));
        c.end();
        EXPECT_TRUE(s.waitForEnd(5s));
        EXPECT_EQ(s.body(), "data: before\n\n");
      }
      EXPECT_TRUE(subscriptionsEnded(2s));
      std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(log.find(kScannerError) != std::string::npos, c.logged) << log;
    });
  }
}

// Servers that break the stream in ways the stand-in does not.
TEST_F(EventRelay, MisbehavingServers) {
  const std::string& head = test::kChunkedEventStreamHead;
  const auto chunk = test::chunkOf;
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string body;
  };
  const Case cases[] = {
      {"closes mid-stream", {head + chunk("data: a\n") + chunk("data: cut"), ScriptedServer::After::close},
       "data: a\n\n"},
      {"an endless line",
       {head + chunk("data: a\ndata: "), ScriptedServer::After::endless, chunk(std::string(16384, 'x'))},
       "data: a\n\n"},
      {"broken chunk framing", {head + chunk("data: a\n") + "zz\r\n", ScriptedServer::After::silence},
       "data: a\n\n"},
  };
  client->SetToken("t", "", "");
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.ok());
    useServer(server.baseURL());
    twoRoundsEndWhereTheyBegan(c.name, [&] {
      testing::internal::CaptureStderr();
      {
        HttpStream s(sseURL());
        ASSERT_EQ(s.waitForStatus(5s), 200);
        EXPECT_TRUE(s.waitForEnd(5s));
        EXPECT_EQ(s.body(), c.body);
      }
      EXPECT_TRUE(eventually([&] { return panel->server().openConnections() == 0; }, 2s));
      std::string log = testing::internal::GetCapturedStderr();
      EXPECT_NE(log.find(kScannerError), std::string::npos) << log;
      if (c.script.after != ScriptedServer::After::close) {
        EXPECT_TRUE(server.waitForClientGone(2s));
      }
    });
  }

  // Not HTTP at all: the stream never opens.
  ScriptedServer garbage({"\x16\x03\x01\x02 garbage\r\n\r\n", ScriptedServer::After::close});
  useServer(garbage.baseURL());
  auto r = call("GET", "/api/sse");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.json().value("error", "").find(garbage.baseURL()), std::string::npos) << r.body;
}

TEST_F(EventRelay, DisconnectWhileTheServerIsSilentReleasesTheStream) {
  login();
  Counts base = countsAfterOneSubscription();
  testing::internal::CaptureStderr();
  {
    HttpStream s(sseURL());
    ASSERT_EQ(s.waitForStatus(5s), 200);
    ASSERT_TRUE(standin().waitForOpenStreams(1));
    std::this_thread::sleep_for(100ms);  // nothing arrives meanwhile
    auto start = std::chrono::steady_clock::now();
    s.close();
    EXPECT_TRUE(serverStreamsDropTo(0, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  testing::internal::GetCapturedStderr();
  expectBackTo(base);
}

TEST_F(EventRelay, DisconnectWhileEventsKeepArriving) {
  login();
  Counts base = countsAfterOneSubscription();
  std::atomic<bool> stop{false};
  testing::internal::CaptureStderr();
  {
    HttpStream s(sseURL());
    ASSERT_EQ(s.waitForStatus(5s), 200);
    ASSERT_TRUE(standin().waitForOpenStreams(1));
    std::thread pusher([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        standin().pushEvent(json{{"i", i}});
        std::this_thread::sleep_for(2ms);
      }
    });
    EXPECT_TRUE(s.waitForText("\"i\":20}", 5s));
    auto start = std::chrono::steady_clock::now();
    s.close();
    EXPECT_TRUE(serverStreamsDropTo(0, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    stop = true;
    pusher.join();
  }
  testing::internal::GetCapturedStderr();
  expectBackTo(base);
}

TEST_F(EventRelay, ManySubscriptionsLeaveNothingBehind) {
  login();
  Counts base = countsAfterOneSubscription();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 200; ++i) {
    {
      HttpStream s(sseURL());
      ASSERT_EQ(s.waitForStatus(5s), 200) << "cycle " << i;
    }
    ASSERT_TRUE(subscriptionsEnded(5s)) << "cycle " << i;
  }
  std::string log = testing::internal::GetCapturedStderr();
  // Every subscription was cancelled by its panel client, and each says so once.
  size_t lines = 0;
  for (size_t at = log.find(kScannerError); at != std::string::npos; at = log.find(kScannerError, at + 1)) ++lines;
  EXPECT_EQ(lines, 200u);
  expectBackTo(base);
  EXPECT_EQ(panel->server().openConnections(), 0u);
}

}  // namespace
}  // namespace qf
