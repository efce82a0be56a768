// Requests and answers on the wire: framing, keep-alive, bodies, refusals.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include "http/raw_client.h"
#include "http/test_server.h"

namespace qf::http::test {
namespace {

// Sends hand-written request bytes through RawClient to a TestServer and checks both the bytes
// that come back and what the handler saw. Three tables of cases cover answer framing, body
// decoding and refusals; single tests cover limits, interim answers and bodies left unread.
// Several tests go on after the answer, either sending another request on the same connection or
// waiting for its end, because a framing mistake often shows only in what follows. Handlers that
// must report a failed read do so through a promise.
TEST(Exchange, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  TestServer s([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> lk(mu);
      peers.insert(r.remoteAddr);
    }
    w.write("path=" + r.path);
  });
  ASSERT_FALSE(s.listenError) << s.listenError.text();
  RawClient c(s.port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.readResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "path=/n" + std::to_string(i));
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    // HTTP/1.1 connections persist by default, so keeping one open needs no header.
    EXPECT_FALSE(r->hasHeader("Connection"));
  }
  // remoteAddr includes the client's port, so a single entry after three requests means that they
  // shared one connection.
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(s.server.openConnections(), 1u);
}

TEST(Exchange, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s([](Request& r, ResponseWriter& w) { w.write(r.path); });
  RawClient c(s.port);
  // Both requests leave in one send. The extra empty line between them must be skipped, not taken
  // for a request line.
  ASSERT_TRUE(c.send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c.readResponse(), b = c.readResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/1");
  EXPECT_EQ(b->body, "/2");
}

// One row of the framing table: the request, the handler that answers it, and what must then be
// seen on the wire. The handler runs a second time in rows that keep the connection, so it must
// not depend on running once.
struct FramingCase {
  const char* name;
  std::string request;
  std::function<void(Request&, ResponseWriter&)> handler;
  int status;
  std::string body;
  std::string contentLength;  // "" when the header must be absent
  bool chunked;
  bool closes;                // the server ends the connection after the answer
  std::string connectionHeader;
};
// Lets GoogleTest name the row in its messages instead of dumping the bytes of the struct.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, AnswersAsExpected) {
  const auto& c = GetParam();
  TestServer s(c.handler);
  RawClient cl(s.port);
  ASSERT_TRUE(cl.send(c.request));
  // An answer to HEAD announces a length but carries no body, so the reader has to be told not to
  // wait for one.
  bool head = c.request.rfind("HEAD", 0) == 0;
  auto r = cl.readResponse(head);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.body);
  EXPECT_EQ(r->header("Content-Length"), c.contentLength);
  // Tells a missing header from an empty one, which the comparison above cannot do.
  EXPECT_EQ(r->hasHeader("Content-Length"), !c.contentLength.empty());
  EXPECT_EQ(r->chunked, c.chunked);
  EXPECT_EQ(r->header("Connection"), c.connectionHeader);
  EXPECT_EQ(r->proto, c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0" : "HTTP/1.1");
  if (c.closes) {
    EXPECT_TRUE(cl.waitClosed(2s));
  } else {
    // Nothing stray follows the answer: the next exchange works.
    ASSERT_TRUE(cl.send(kGet));
    auto again = cl.readResponse();
    ASSERT_TRUE(again);
    // Only the status is compared. After the HEAD row this plain GET brings the body "hello",
    // while the row itself expects an empty one.
    EXPECT_EQ(again->status, c.status);
  }
  EXPECT_EQ(cl.leftover(), "");
}

// 200 KiB is more than the writer holds back to work out a length, so the row that sends it
// expects chunks and no Content-Length.
const std::string kBig(200 * 1024, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"small_body_gets_length", kGet, [](Request&, ResponseWriter& w) { w.write("hello"); }, 200, "hello", "5", false, false, ""},
        FramingCase{"nothing_written_is_empty_200", kGet, [](Request&, ResponseWriter&) {}, 200, "", "0", false, false, ""},
        FramingCase{"status_only", kGet, [](Request&, ResponseWriter& w) { w.writeHeader(404); }, 404, "", "0", false, false, ""},
        FramingCase{"head_announces_length_without_body", "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
                    [](Request&, ResponseWriter& w) { w.write("hello"); }, 200, "", "5", false, false, ""},
        FramingCase{"no_content_has_no_body", kGet,
                    [](Request&, ResponseWriter& w) {
                      w.writeHeader(204);
                      // A 204 answer cannot have a body, so the write must report failure as well
                      // as send nothing.
                      EXPECT_FALSE(w.write("x"));
                    },
                    204, "", "", false, false, ""},
        FramingCase{"not_modified_has_no_body", kGet,
                    [](Request&, ResponseWriter& w) {
                      w.setHeader("Content-Type", "text/plain");
                      w.writeHeader(304);
                      // The result is not checked here; the row pins down that "x" never reaches
                      // the client and that the length is given as 0.
                      w.write("x");
                    },
                    304, "", "0", false, false, ""},
        FramingCase{"large_body_switches_to_chunked", kGet, [](Request&, ResponseWriter& w) { w.write(kBig); }, 200, kBig, "", true, false, ""},
        FramingCase{"flush_switches_to_chunked", kGet,
                    [](Request&, ResponseWriter& w) {
                      w.write("a");
                      // Sends the head before the total is known, so "b" can only follow as
                      // another chunk.
                      w.flush();
                      w.write("b");
                    },
                    200, "ab", "", true, false, ""},
        FramingCase{"handler_length_is_kept_after_flush", kGet,
                    [](Request&, ResponseWriter& w) {
                      // A length given by the handler takes the place of chunking. "ab" and "c"
                      // use up the 3 bytes, so the next write must be refused: further bytes would
                      // be read as the start of the next answer.
                      w.setHeader("Content-Length", "3");
                      w.write("ab");
                      w.flush();
                      w.write("c");
                      EXPECT_FALSE(w.write("overflow"));
                    },
                    200, "abc", "3", false, false, ""},
        FramingCase{"handler_asks_to_close", kGet,
                    [](Request&, ResponseWriter& w) {
                      // The handler's header must also take effect: the server really ends the
                      // connection after the answer.
                      w.setHeader("Connection", "close");
                      w.write("bye");
                    },
                    200, "bye", "3", false, true, "close"},
        FramingCase{"client_asks_to_close", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                    [](Request&, ResponseWriter& w) { w.write("bye"); }, 200, "bye", "3", false, true, "close"},
        FramingCase{"http10_closes_by_default", "GET / HTTP/1.0\r\n\r\n", [](Request&, ResponseWriter& w) { w.write("old"); }, 200,
                    "old", "3", false, true, "close"},
        FramingCase{"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                    [](Request&, ResponseWriter& w) { w.write("old"); }, 200, "old", "3", false, false, "Keep-Alive"},
        FramingCase{"http10_stream_ends_with_connection", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                    [](Request&, ResponseWriter& w) {
                      w.write("a");
                      // HTTP/1.0 has no chunks, so once the head is out without a length only the
                      // end of the connection can mark the end of the body. That overrides the
                      // client's keep-alive.
                      w.flush();
                      w.write("b");
                    },
                    200, "ab", "", false, true, "close"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Exchange, StatusLineDateAndHandlerHeaders) {
  TestServer s([](Request&, ResponseWriter& w) {
    w.setHeader("x-custom", "one\r\nInjected: yes");
    w.writeHeader(418);
    w.setHeader("X-Late", "ignored");
  });
  RawClient c(s.port);
  ASSERT_TRUE(c.send(kGet));
  auto head = c.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 418);
  // The library refuses a value holding a line break rather than send it.
  EXPECT_FALSE(head->hasHeader("Injected"));
  EXPECT_FALSE(head->hasHeader("X-Late"));
  EXPECT_TRUE(std::regex_match(head->header("Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << head->header("Date");

  RawClient raw(s.port);
  ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  // The reason phrase is the library's (it has none for 418).
  std::string answer = raw.readUntilClose();
  EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 418 ");
  EXPECT_EQ(answer.find("\r\nInjected:"), std::string::npos) << answer;
}

TEST(Exchange, PlainErrorForm) {
  TestServer s([](Request&, ResponseWriter& w) {
    // This length must not survive into the error answer: the body is 19 bytes with its newline,
    // and a client that believed 999 would wait for the rest.
    w.setHeader("Content-Length", "999");
    plainError(w, 404, "404 page not found");
  });
  auto r = roundTrip(s.port, kGet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->body, "404 page not found\n");
}

TEST(Exchange, TargetPartsReachTheHandler) {
  // Declared before the server so that it outlives the handler that writes to it.
  Request seen;
  TestServer s([&](Request& r, ResponseWriter&) { seen = r; });
  // With a full address as the target, the host comes from there and the Host header is ignored.
  // In the path %2F and %20 are decoded, while rawQuery stays as sent. queryParam turns "+" into a
  // space and %2B into "+", so "k%2B1+2" gives "k+1 2".
  ASSERT_TRUE(roundTrip(s.port, "GET http://panel.local:9/a%2Fb%20c?token=k%2B1+2&x HTTP/1.1\r\nHost: ignored\r\n\r\n"));
  EXPECT_EQ(seen.path, "/a/b c");
  EXPECT_EQ(seen.rawQuery, "token=k%2B1+2&x");
  EXPECT_EQ(seen.queryParam("token"), "k+1 2");
  EXPECT_EQ(seen.host, "panel.local:9");
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_EQ(seen.remoteAddr.rfind("127.0.0.1:", 0), 0u);
}

// An echo of the request body, read in small pieces.
void echoBody(Request& r, ResponseWriter& w) {
  std::string body;
  // Seven bytes is less than the longer test bodies, so "hello world" needs at least two reads.
  char buf[7];
  long long n;
  while ((n = r.readBody(buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
  // Zero is the normal end of the body; a negative count means that it could not be read to its
  // end.
  if (n < 0) {
    w.writeHeader(400);
    w.write("broken body");
    return;
  }
  // contentLength is -1 for a chunked body, whose size is not known beforehand, and 0 when there
  // is no body.
  w.write("len=" + std::to_string(r.contentLength) + " body=" + body);
}

struct BodyCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class RequestBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBody, IsDecoded) {
  TestServer s(echoBody);
  auto r = roundTrip(s.port, GetParam().request);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().status);
  EXPECT_EQ(r->body, GetParam().body);
}

// Chunk sizes are hexadecimal: B announces the 11 bytes of ", big world". The extension after "5"
// and the trailer after the last chunk must not show up in the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBody,
    ::testing::Values(
        BodyCase{"content_length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world", 200, "len=11 body=hello world"},
        BodyCase{"chunked_with_extension_and_trailer",
                 "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5;name=v\r\nhello\r\nB\r\n, big world\r\n0\r\nX-Trailer: 1\r\n\r\n",
                 200, "len=-1 body=hello, big world"},
        BodyCase{"no_body", "POST / HTTP/1.1\r\nHost: t\r\n\r\n", 200, "len=0 body="}),
    [](const auto& info) { return std::string(info.param.name); });

// A chunked body that breaks its own framing fails the handler's read; the
// library answers 400 itself and ends the connection.
TEST(Exchange, MalformedChunksFailTheRead) {
  // In the first request "zz" is not a hexadecimal size. In the second the size is 2, so after
  // "he" a line end is due but "llo" follows.
  const std::string cases[] = {
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request);
    std::promise<long long> result;
    TestServer s([&](Request& r, ResponseWriter&) {
      std::string body;
      // -1 marks a failed read, which a size of 0 could not tell from an empty body. The promise
      // can be set only once, so each request gets a new promise and server.
      result.set_value(r.readBodyPrefix(body, 1000) ? static_cast<long long>(body.size()) : -1);
    });
    RawClient c(s.port);
    ASSERT_TRUE(c.send(request));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.waitClosed(2s));
    auto f = result.get_future();
    // The bounded wait turns a handler that never finishes its read into a failure instead of a
    // hang.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), -1);
  }
}

TEST(Exchange, BodyCutShortFailsTheRead) {
  std::promise<long long> result;
  TestServer s([&](Request& r, ResponseWriter&) {
    std::string body;
    result.set_value(r.readBodyPrefix(body, 1000) ? static_cast<long long>(body.size()) : -1);
  });
  RawClient c(s.port);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  // Only 3 of the 10 promised bytes were sent, and closing means that the rest cannot come. The
  // client can no longer read an answer either, so the outcome travels through the promise.
  c.close();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), -1);
}

// A handler that asks for at most five bytes gets them, however the body is
// framed and however much more the client sends.
TEST(Exchange, BodyPrefixStopsAtTheLimit) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"shorter", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", "read abc"},
      {"exactly the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "read hello"},
      {"longer", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world", "read hello"},
      {"chunked, limit inside the second chunk",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n8\r\nlo world\r\n0\r\n\r\n",
       "read hello"},
      {"empty", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "read "},
  };
  TestServer s([](Request& r, ResponseWriter& w) {
    std::string body;
    // A body longer than the limit is not an error: the call returns true with the first 5 bytes.
    // In the chunked row these are "hel" from the first chunk and "lo" from the second.
    bool ok = r.readBodyPrefix(body, 5);
    w.write(std::string(ok ? "read " : "failed ") + body);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundTrip(s.port, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.want);
  }
}

TEST(Exchange, ContinueIsSentWhenTheHandlerReadsTheBody) {
  TestServer s(echoBody);
  RawClient c(s.port);
  ASSERT_TRUE(c.send("PUT /f HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // Nothing of the body has been sent yet, so the 100 has to come first. It has no body, which is
  // why only a head is read.
  auto interim = c.readHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  EXPECT_EQ(interim->proto, "HTTP/1.1");
  ASSERT_TRUE(c.send("data"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "len=4 body=data");
  ASSERT_TRUE(c.send(kGet));  // still usable
  EXPECT_TRUE(c.readResponse());
}

TEST(Exchange, NoContinueAndCloseWhenTheHandlerIgnoresTheBody) {
  TestServer s([](Request&, ResponseWriter& w) {
    w.writeHeader(401);
    w.write("no");
  });
  RawClient c(s.port);
  // The body is announced but never sent. The first thing back must be the final 401, with no 100
  // before it, and the server cannot reuse a connection on which it is still owed a body.
  ASSERT_TRUE(c.send("PUT /f HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\nExpect: 100-continue\r\n\r\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.waitClosed(2s));
}

// An answer that did not need the body goes out at once, whatever the size
// of the body; the connection ends after it rather than wait for the rest.
TEST(Exchange, UnreadBodyEndsTheConnectionAfterTheAnswer) {
  TestServer s([](Request&, ResponseWriter& w) { w.write("ignored the body"); });
  for (size_t bodySize : {size_t(10), size_t(200 * 1024), size_t(1024 * 1024)}) {
    RawClient cl(s.port);
    ASSERT_TRUE(cl.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n"));
    // Sent from a second thread so that the answer can be read while a large send is still
    // blocked. The result of the send is ignored, because the server may close before taking it
    // all.
    std::thread sender([&] { cl.send(std::string(bodySize, 'x')); });
    auto r = cl.readResponse();
    // Joined before any ASSERT, since returning early with a running std::thread would end the
    // whole program.
    sender.join();
    ASSERT_TRUE(r) << bodySize;
    EXPECT_EQ(r->body, "ignored the body");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(cl.waitClosed(2s)) << bodySize;
  }
}

// A handler that stops reading halfway (a form found broken) answers once
// the rest of the body has arrived and been dropped; the connection stays.
TEST(Exchange, AnswerAfterAPartlyReadBodyWaitsForItsEnd) {
  TestServer s([](Request& r, ResponseWriter& w) {
    char buf[4];
    // Takes at most 4 of the 307200 bytes, which is enough to count as having started on the body.
    r.readBody(buf, sizeof buf);
    w.writeHeader(400);
    w.write("bad form");
  });
  RawClient c(s.port);
  const size_t size = 300 * 1024;
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  std::thread sender([&] { c.send(std::string(size, 'x')); });
  auto r = c.readResponse();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "bad form");
  // If any of the unread body were left in the stream, this request would be parsed starting from
  // those "x" bytes.
  ASSERT_TRUE(c.send(kGet));
  EXPECT_TRUE(c.readResponse());
}

// A client that stops sending in the middle of a body its handler gave up
// on can never finish the request: the connection ends soon after, not at
// the idle limit. The last bytes and the end of stream come together, after
// the handler has returned: the library alone takes the bytes and misses
// the end.
TEST(Exchange, ClientThatStopsInTheMiddleOfAnAbandonedBodyLosesItsConnection) {
  std::atomic<int> returned{0};
  TestServer s([&](Request& r, ResponseWriter& w) {
    char buf[4];
    r.readBody(buf, sizeof buf);
    w.writeHeader(400);
    w.write("bad form");
    ++returned;
  });
  int round = 0;
  for (const char* framing : {"Content-Length: 100000", "Transfer-Encoding: chunked"}) {
    const bool chunked = std::string(framing).find("chunked") != std::string::npos;
    for (int i = 0; i < 3; ++i, ++round) {
      RawClient c(s.port);
      ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\n" + std::string(framing) + "\r\n\r\n" +
                         (chunked ? "fffff\r\n" : "") + std::string(100, 'x')));
      ASSERT_TRUE(eventually([&] { return returned == round + 1; }));
      std::this_thread::sleep_for(50ms);  // the library waits for more of the body
      ASSERT_TRUE(c.send(std::string(1000, 'y')));
      c.shutdownWrite();
      auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(c.waitClosed(3s)) << framing << ", round " << i;
      EXPECT_LT(msSince(start), 3000) << framing;
    }
  }
}

struct RefusalCase {
  const char* name;
  std::string request;
  int status;                  // 0: closed without an answer
  bool libraryAnswers = false;  // the library's own page, not our text
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, AnswersAndCloses) {
  bool handlerRan = false;
  ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  TestServer s([&](Request&, ResponseWriter&) { handlerRan = true; }, opts);
  RawClient c(s.port);
  ASSERT_TRUE(c.send(GetParam().request));
  if (GetParam().status == 0) {
    EXPECT_TRUE(c.waitClosed(2s));
    EXPECT_EQ(c.leftover(), "");
    EXPECT_FALSE(handlerRan);
    return;
  }
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().status);
  EXPECT_EQ(r->header("Connection"), "close");
  if (!GetParam().libraryAnswers) {
    EXPECT_EQ(r->body.substr(0, 3), std::to_string(GetParam().status));
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
  }
  EXPECT_TRUE(c.waitClosed(2s));
  EXPECT_EQ(c.leftover(), "") << "something followed the refusal";
  EXPECT_FALSE(handlerRan);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"garbage", "HELLO\r\n\r\n", 0},
        RefusalCase{"bad_header_line", "GET / HTTP/1.1\r\nHost: t\r\nbroken line\r\n\r\n", 400, true},
        // A version the library does not speak: refused before it reads it.
        RefusalCase{"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
        RefusalCase{"http2_request_line", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
        RefusalCase{"http09_version", "GET / HTTP/0.9\r\nHost: t\r\n\r\n", 505},
        RefusalCase{"broken_escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        RefusalCase{"control_byte_in_a_value", std::string("GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x01b\r\n\r\n"), 400},
        RefusalCase{"many_small_headers", [] {
                      std::string r = "GET / HTTP/1.1\r\nHost: t\r\n";
                      for (int i = 0; i < 400; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
                      return r + "\r\n";
                    }(), 431, true},
        RefusalCase{"endless_header_without_blank_line", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(40000, 'a'), 431, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The head limit sizes the connection's memory: a head of that size is
// served, one that does not fit in the memory is refused by the library.
TEST(Exchange, HeadWithinTheLimitIsServedAndOneFarBeyondRefused) {
  ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  TestServer s([](Request&, ResponseWriter& w) { w.write("ok"); }, opts);
  std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Fill: ";
  std::string request = start + std::string(4096 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(request.size(), 4096u);
  auto r = roundTrip(s.port, request);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto over = roundTrip(s.port, start + std::string(64 * 1024, 'a') + "\r\n\r\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 431);
}

// A head with obsolete line folding, which the library reads its own way,
// never lets the first line of a folded header pass alone: neither the Host
// nor the key of the head below reaches the handler as "127.0.0.1" or "a".
TEST(Exchange, HeadsTheLibraryTakesReachTheHandlerAsItReadThem) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer s([&](Request& r, ResponseWriter& w) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(r.host + "|" + r.header("X-Tray-Api-Key"));
    w.write("ok");
  });
  auto folded = roundTrip(s.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n evil.example\r\nX-Tray-Api-Key: a\r\n\tb\r\n\r\n");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->status, 200);
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].find("127.0.0.1|"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].substr(seen[0].find('|')), "|a") << seen[0];
}

}  // namespace
}  // namespace qf::http::test
