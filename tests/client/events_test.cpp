// The audit log and the event stream against the stand-in server, and the
// event stream against servers that misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/scripted_server.h"
#include "client/sse_parser.h"
#include "client/standin_fixture.h"
#include "support/blackhole.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Override;
using test::ScriptedServer;

// The reader logs a line with this prefix on stderr when a stream ends in failure; a proper end
// leaves no such line.
const std::string kScannerError = "ParseSSE: scanner error: ";

// A context cancelled after a while unless it has ended by then, the way a
// consumer leaves; it bounds reads that nothing else would end.
class CancelledAfter {
 public:
  // waitFor tells whether the context ended within d, so the thread cancels only once the full
  // time has passed and otherwise just finishes.
  explicit CancelledAfter(std::chrono::milliseconds d)
      : ctx_(Context::background().withCancel()), timer_([c = ctx_, d] {
          if (!c.waitFor(d)) c.cancel();
        }) {}
  ~CancelledAfter() {
    // Cancelling first wakes the thread; join() alone would wait out the rest of d. Without the
    // join, destroying a joinable std::thread would end the process.
    ctx_.cancel();
    timer_.join();
  }
  const Context& ctx() const { return ctx_; }

 private:
  // Must stay above timer_: members are initialised in this order, and the thread starts with a
  // copy of ctx_.
  Context ctx_;
  std::thread timer_;
};

class Events : public test::WithStandIn {
 protected:
  // A client of the stand-in, logged in unless said otherwise.
  std::unique_ptr<Client> client(bool loggedIn = true) {
    auto c = std::make_unique<Client>(standin().baseURL(), "", "");
    if (loggedIn) c->SetToken(standin().login(), "", "");
    return c;
  }
};

// Without a token the client itself answers 401 and leaves entries unset; the empty request list
// shows that the status did not come from the server.
TEST_F(Events, AuditLogsWithoutSessionSendsNothing) {
  AuditResult r = client(false)->AuditLogs(Context::background(), 10);
  EXPECT_EQ(r.err.text(), "oturum açılmadı");
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(r.entries);
  EXPECT_TRUE(requestsUnder("/api/audit/logs").empty());
}

TEST_F(Events, AuditLogsQueryCarriesOnlyAPositiveLimit) {
  struct Case {
    int limit;
    const char* path;
  };
  const Case cases[] = {{0, "/api/audit/logs"}, {-4, "/api/audit/logs"}, {7, "/api/audit/logs?limit=7"},
                        {1000, "/api/audit/logs?limit=1000"}};
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.limit);
    // 0 and -4 both lead to the path without a query, so each case compares with the count from
    // before it; a fixed count of one would fail at -4.
    size_t before = requestsTo(k.path).size();
    AuditResult r = c->AuditLogs(Context::background(), k.limit);
    EXPECT_FALSE(r.err) << r.err.text();
    const auto sent = requestsTo(k.path);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(test::StandIn::headerOf(sent.back(), "Authorization"), "Bearer " + c->GetUserInfo().token);
  }
}

// In these cases only a 200 body is parsed; other statuses come back as data, even with HTML in
// the body. An unset list and an empty one differ: "" and "null" give no list, while "[ ]" gives a
// list without entries.
TEST_F(Events, AuditLogsAnswers) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    long wantStatus;
    std::optional<std::vector<std::string>> entries;
    const char* errPrefix;  // nullptr: no error
  };
  const Case cases[] = {
      {"empty 200", 200, "", 200, std::nullopt, nullptr},
      {"null 200", 200, "null", 200, std::nullopt, nullptr},
      {"empty list", 200, " [ ] ", 200, std::vector<std::string>{}, nullptr},
      {"401 is data", 401, "{\"error\":\"Oturum gerekli\"}", 401, std::nullopt, nullptr},
      {"403 is data", 403, "", 403, std::nullopt, nullptr},
      {"500 with HTML is data", 500, "<html><body>hata</body></html>", 500, std::nullopt, nullptr},
      {"object instead of list", 200, "{\"a\":1}", 200, std::nullopt, "log ayrıştırılamadı: "},
      {"cut-off list", 200, "[{\"a\":1},", 200, std::nullopt, "log ayrıştırılamadı: "},
      {"garbage", 200, "<<<>>>", 200, std::nullopt, "log ayrıştırılamadı: "},
      {"trailing garbage", 200, "[1] x", 200, std::nullopt, "log ayrıştırılamadı: "},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(standin().override(Override{.method = "GET", .path = "/api/audit/logs", .status = k.status,
                                            .body = k.body, .times = 1}));
    AuditResult r = c->AuditLogs(Context::background(), 0);
    EXPECT_EQ(r.status, k.wantStatus);
    EXPECT_EQ(r.entries, k.entries);
    if (k.errPrefix)
      EXPECT_EQ(r.err.text().rfind(k.errPrefix, 0), 0u) << r.err.text();
    else
      EXPECT_FALSE(r.err) << r.err.text();
  }
}

TEST_F(Events, AuditEntriesKeepTheServersBytes) {
  // Number forms a parser would rewrite, escapes it would decode, and white
  // space inside entries (only white space between entries goes).
  const std::vector<std::string> entries = {
      R"({"timestampEpoch":1700000000000,"amount":1.50,"big":123456789012345678901234567890,"sci":2.0e3})",
      R"({ "message" : "\u00e7\u0131k\u0131\u015f \/ \"q\" \\ <b>&" , "n":-0.0 })",
      R"("plain text")",
      R"(12345678901234567890.000)",
      R"([1, [2, {"k": [ ]}]])",
      R"(null)",
      R"(true)",
      "{\"raw\":\"ş ğ ü \xE2\x80\xA8\"}",
  };
  std::string raw = "\n[ ";
  // The space, comma, newline and tab put between entries have to go, whereas the spaces inside an
  // entry, as in "[1, [2", have to stay.
  for (size_t i = 0; i < entries.size(); ++i) raw += (i ? " ,\n\t" : "") + entries[i];
  raw += " ]\n";
  ASSERT_TRUE(standin().setAuditRaw(raw));

  AuditResult r = client()->AuditLogs(Context::background(), 50);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.entries);
  // Compares text, not parsed values: an entry parsed and written out again would turn 1.50 into
  // 1.5 and fail here.
  EXPECT_EQ(*r.entries, entries);
}

TEST_F(Events, AuditLogsOfTheStandInsOwnList) {
  AuditResult r = client()->AuditLogs(Context::background(), 2);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_TRUE(r.entries);
  // Asserted before the first entry is read by index. Each entry is a JSON text of its own, hence
  // the parse below.
  ASSERT_EQ(r.entries->size(), 2u);
  EXPECT_TRUE(json::parse((*r.entries)[0]).contains("timestampEpoch"));
}

TEST_F(Events, OpenSSEWithoutSessionSendsNothing) {
  auto opened = client(false)->OpenSSE(Context::background());
  EXPECT_EQ(opened.err.text(), "oturum açılmadı");
  EXPECT_TRUE(requestsUnder("/api/events/stream").empty());
}

// Unlike AuditLogs, opening a stream treats these statuses as errors. 204 is refused too although
// it is a success code, and the text carries only the number, not the server's body.
TEST_F(Events, OpenSSERefusedByStatus) {
  for (int status : {401, 500, 204}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(standin().override(
        Override{.path = "/api/events/stream", .status = status, .body = "{\"error\":\"hayır\"}", .times = 1}));
    auto c = client();
    auto opened = c->OpenSSE(Context::background());
    EXPECT_EQ(opened.err.text(), "SSE bağlantısı başarısız: HTTP " + std::to_string(status));
  }
}

TEST_F(Events, OpenSSENetworkFailuresAreSentences) {
  Client refused("http://127.0.0.1:" + std::to_string(test::closedPort()), "", "");
  refused.SetToken("t", "", "");
  Error err = refused.OpenSSE(Context::background()).err;
  EXPECT_TRUE(err);
  EXPECT_EQ(err.text(), refused.ServerURL() +
                            ": Sunucuya bağlanılamadı (Bağlantı reddedildi). Sunucunun açık olduğundan emin olun.");

  // A listener that never answers: the caller's deadline ends the wait.
  test::BlackholeListener silent;
  ASSERT_TRUE(silent.ok());
  Client c(silent.baseURL(), "", "");
  c.SetToken("t", "", "");
  auto start = std::chrono::steady_clock::now();
  err = c.OpenSSE(Context::background().withTimeout(300ms)).err;
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(err.text(), c.ServerURL() + ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin.");
}

// OpenSSE makes the request and hands over the open response; ParseSSE wraps it in a reader whose
// next() gives one payload at a time. At the end next() gives nullopt, and an empty failure()
// marks a proper end.
TEST_F(Events, StreamFromTheStandIn) {
  auto c = client();
  auto opened = c->OpenSSE(Context::background());
  ASSERT_FALSE(opened.err) << opened.err.text();
  std::shared_ptr<ResponseStream> stream = opened.value();
  ASSERT_TRUE(stream);
  const auto sent = requestsTo("/api/events/stream");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("method", ""), "GET");
  EXPECT_EQ(test::StandIn::headerOf(sent[0], "Accept"), "text/event-stream");
  EXPECT_EQ(test::StandIn::headerOf(sent[0], "Cache-Control"), "no-cache");
  EXPECT_EQ(test::StandIn::headerOf(sent[0], "Cookie"), "quillfen_token=" + c->GetUserInfo().token);

  // The capture starts before the reader exists and is read after the block has destroyed it, so a
  // line logged at any point of its life is seen.
  testing::internal::CaptureStderr();
  {
    CancelledAfter bound(5s);  // only keeps a broken reader from hanging the test
    SseReader reader = ParseSSE(stream, bound.ctx());
    ASSERT_TRUE(standin().waitForOpenStreams(1));
    ASSERT_TRUE(standin().pushEvent(json{{"action", "UPLOAD"}, {"n", 1}}));
    // The event and id lines yield nothing, and the data value loses the spaces around it and the
    // carriage return, which leaves "second".
    ASSERT_TRUE(standin().push("event: x\nid: 2\ndata:  second \r\n\n"));
    EXPECT_EQ(reader.next(), std::optional<std::string>(R"({"action":"UPLOAD","n":1})"));
    EXPECT_EQ(reader.next(), std::optional<std::string>("second"));
    // The server ending its stream is a normal end: no log line.
    ASSERT_TRUE(standin().closeStreams());
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.failure(), "");
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(kScannerError), std::string::npos) << log;
}

TEST_F(Events, StreamHasNoOverallTimeLimit) {
  auto c = client();  // outlives the stream, whose connection returns to its pool
  auto opened = c->OpenSSE(Context::background());
  ASSERT_FALSE(opened.err) << opened.err.text();
  std::shared_ptr<ResponseStream> stream = opened.value();
  ASSERT_TRUE(stream);
  // The bound runs during the sleep as well: of its 15 s about 6.5 s are left for the message to
  // arrive.
  CancelledAfter bound(15s);
  SseReader reader = ParseSSE(stream, bound.ctx());
  ASSERT_TRUE(standin().waitForOpenStreams(1));
  // Longer than the regular exchange limit of 8 s.
  std::this_thread::sleep_for(8500ms);
  // No blank line follows: the end of the data line is enough for the reader to deliver it.
  ASSERT_TRUE(standin().push("data: still here\n"));
  EXPECT_EQ(reader.next(), std::optional<std::string>("still here"));
}

// Servers that misbehave after the stream has opened: the reader ends
// cleanly with the log line, and the connection is let go.
TEST(EventsMisbehaving, StreamEndsCleanly) {
  const std::string& head = test::kChunkedEventStreamHead;
  const auto chunk = test::chunkOf;
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::vector<std::string> messages;
    bool logged;
  };
  // A script gives the bytes sent first, what the server does next and, for endless, the piece it
  // repeats. The zero-size chunk makes an end proper: with it "a" ends without a log line, without
  // it the same bytes count as cut off. "data: b" has no line end and is not delivered; "zz" is no
  // hexadecimal chunk size, so the data after it never reaches the consumer.
  const Case cases[] = {
      {"closes mid-stream", {head + chunk("data: a\n") + chunk("data: b"), ScriptedServer::After::close}, {"a"}, true},
      {"closes between chunks", {head + chunk("data: a\n"), ScriptedServer::After::close}, {"a"}, true},
      {"ends properly", {head + chunk("data: a\n") + "0\r\n\r\n", ScriptedServer::After::close}, {"a"}, false},
      {"an endless line", {head + chunk("data: a\ndata: "), ScriptedServer::After::endless, chunk(std::string(8192, 'x'))},
       {"a"}, true},
      // Never ends by itself: the consumer leaves after a while, which is logged too.
      {"endless garbage chunks", {head, ScriptedServer::After::endless, chunk("\x01\xff garbage \n")}, {}, true},
      {"broken chunk framing", {head + "zz\r\ndata: a\n\r\n", ScriptedServer::After::silence}, {}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer server(k.script);
    ASSERT_TRUE(server.ok());
    Client c(server.baseURL(), "", "");
    c.SetToken("t", "", "");
    auto opened = c.OpenSSE(Context::background());
    ASSERT_FALSE(opened.err) << opened.err.text();
    std::shared_ptr<ResponseStream> stream = opened.value();
    ASSERT_TRUE(stream);
    testing::internal::CaptureStderr();
    std::vector<std::string> got;
    {
      // Made before the reader, so that the reader is destroyed first, while its context still
      // exists.
      CancelledAfter consumer(1500ms);
      SseReader reader = ParseSSE(stream, consumer.ctx());
      while (auto m = reader.next()) got.push_back(*m);
    }
    stream->close();  // the caller's part, as the relay's
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, k.messages);
    EXPECT_EQ(log.find(kScannerError) != std::string::npos, k.logged) << log;
    // A server that closes by itself has nothing to wait for. The others keep the connection, so
    // they see the client gone only if the client let go of it.
    if (k.script.after != ScriptedServer::After::close) {
      EXPECT_TRUE(server.waitForClientGone(2s));
    }
  }
}

TEST(EventsMisbehaving, GarbageInsteadOfHttpFailsToOpen) {
  // Bytes that are not HTTP, a status that is no number, and a connection closed without a reply.
  // The wording of the error is left open, but it has to name the address.
  for (const char* reply : {"\x16\x03\x01 not http at all\r\n\r\n", "HTTP/1.1 abc\r\n\r\n", ""}) {
    SCOPED_TRACE(reply);
    ScriptedServer server({reply, ScriptedServer::After::close});
    ASSERT_TRUE(server.ok());
    Client c(server.baseURL(), "", "");
    c.SetToken("t", "", "");
    Error err = c.OpenSSE(Context::background().withTimeout(5s)).err;
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find(server.baseURL()), std::string::npos) << err.text();
  }
}

TEST(EventsMisbehaving, ConsumerLeavingReleasesASilentStream) {
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", ScriptedServer::After::silence});
  ASSERT_TRUE(server.ok());
  Client c(server.baseURL(), "", "");
  c.SetToken("t", "", "");
  // One context serves both opening and reading, so a single cancel reaches the blocked read.
  Context ctx = Context::background().withCancel();
  auto opened = c.OpenSSE(ctx);
  ASSERT_FALSE(opened.err) << opened.err.text();
  std::shared_ptr<ResponseStream> stream = opened.value();
  ASSERT_TRUE(stream);
  testing::internal::CaptureStderr();
  SseReader reader = ParseSSE(stream, ctx);
  std::thread leaver([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Blocks, since the server sends nothing after its headers, until the cancel some 50 ms later.
  // Leaving this way is logged as a failure.
  EXPECT_EQ(reader.next(), std::nullopt);
  leaver.join();
  // The test has not closed the stream, and the reader still exists, so the cancel alone must have
  // dropped the connection.
  EXPECT_TRUE(server.waitForClientGone(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(kScannerError), std::string::npos) << log;
}

}  // namespace
}  // namespace qf
