// The event-stream reader on scripted streams: which lines become messages,
// the 1 MiB line limit, the log line on failures, and that the end of its
// context releases a read waiting on a silent server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "client/sse_parser.h"

namespace qf {
namespace {

using namespace std::chrono_literals;

// A server stream played from a script: its chunks one read at a time, then
// the normal end, a read failure, or silence until someone closes it.
class ScriptedStream : public ResponseStream {
 public:
  enum class End { eof, failure, silence };

  ScriptedStream(std::vector<std::string> chunks, End end, std::string failure = "connection reset by peer")
      : chunks_(chunks.begin(), chunks.end()), end_(end), failure_(std::move(failure)) {}

  long long read(char* buf, size_t len) override {
    std::unique_lock<std::mutex> lk(mu_);
    ++reads_;
    cv_.notify_all();
    if (closed_) return fail("stream closed");
    if (!chunks_.empty()) {
      std::string& c = chunks_.front();
      size_t n = std::min(len, c.size());
      std::memcpy(buf, c.data(), n);
      c.erase(0, n);
      if (c.empty()) chunks_.pop_front();
      return static_cast<long long>(n);
    }
    switch (end_) {
      case End::eof: return 0;
      case End::failure: return fail(failure_);
      case End::silence:
        cv_.wait(lk, [&] { return closed_; });
        return fail("stream closed");
    }
    return 0;
  }

  std::string error() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return error_;
  }

  void close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  int reads() const {
    std::lock_guard<std::mutex> lk(mu_);
    return reads_;
  }
  // True once the parser has asked for more bytes at least n times.
  bool waitForReads(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return reads_ >= n; });
  }

 private:
  long long fail(const std::string& why) {
    error_ = why;
    return -1;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  End end_;
  std::string failure_;
  std::string error_;
  bool closed_ = false;
  int reads_ = 0;
};

// Every message until the stream ends or fails, and what was logged.
struct Outcome {
  std::vector<std::string> messages;
  std::string failure;
  std::string log;
};

Outcome drain(const std::shared_ptr<ScriptedStream>& stream) {
  Outcome out;
  testing::internal::CaptureStderr();
  {
    SseReader reader = ParseSSE(stream, Context::background());
    while (auto m = reader.next()) out.messages.push_back(*m);
    out.failure = reader.failure();
  }
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

const std::string kScannerError = "ParseSSE: scanner error: ";

struct StreamCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> messages;
};

TEST(ParseSSE, LinesToMessages) {
  const StreamCase cases[] = {
      {"no blank after the colon", {"data:{\"a\":1}\n"}, {"{\"a\":1}"}},
      {"one blank after the colon", {"data: {\"a\":1}\n"}, {"{\"a\":1}"}},
      {"white space trimmed at both ends", {"data: \t x y \t \n"}, {"x y"}},
      {"empty and blank data lines", {"data:\ndata:   \ndata:\t\n"}, {}},
      {"capital D is another field", {"Data: x\nDATA: y\n"}, {}},
      {"other fields, comments, blank lines", {"event: e\nid: 7\nretry: 10\n: keep-alive\n\n\ndata: y\n\n"}, {"y"}},
      {"data lines are never joined", {"data: a\ndata: b\n\n"}, {"a", "b"}},
      {"CR LF line ends", {"data: x\r\ndata: y\r\n\r\n"}, {"x", "y"}},
      // As a browser reads the stream: no payload may carry a line break
      // that the browser would take for fields of its own.
      {"a lone CR ends a line", {"data: x\rdata: y\n"}, {"x", "y"}},
      {"fields after bare CRs", {"data: {\"a\":1}\revent: evil\rid: 42\rretry: 1\n"}, {"{\"a\":1}"}},
      {"CR and LF in separate reads", {"data: a\r", "\ndata: b\r", "data: c\r\r\n\n"}, {"a", "b", "c"}},
      {"no final line end", {"data: a\ndata: last"}, {"a", "last"}},
      {"no final line end after CR", {"data: last\r"}, {"last"}},
      {"lines split across reads", {"da", "ta: sp", "lit\r", "\ndata: two\n"}, {"split", "two"}},
      {"a leading blank is no data line", {" data: x\n"}, {}},
      {"field name must be followed by the colon", {"data x\ndatax: y\n"}, {}},
      {"a message keeps inner colons and JSON", {"data: {\"t\":\"a: b\"}\n"}, {"{\"t\":\"a: b\"}"}},
      {"empty stream", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<ScriptedStream>(c.chunks, ScriptedStream::End::eof);
    Outcome out = drain(stream);
    EXPECT_EQ(out.messages, c.messages);
    EXPECT_EQ(out.failure, "");
    EXPECT_EQ(out.log, "") << "a normal end is not logged";
  }
}

TEST(ParseSSE, LineLimitIncludesTheLineEnd) {
  const std::string prefix = "data: ";
  auto lineOf = [&](size_t total, const std::string& end) {
    return prefix + std::string(total - prefix.size() - end.size(), 'x') + end;
  };
  struct LimitCase {
    const char* name;
    std::string line;
    bool fits;
  };
  const LimitCase cases[] = {
      {"exactly the limit with LF", lineOf(kSseMaxLine, "\n"), true},
      {"exactly the limit with CR LF", lineOf(kSseMaxLine, "\r\n"), true},
      {"one byte over with LF", lineOf(kSseMaxLine + 1, "\n"), false},
      {"a last line filling the buffer without line end", lineOf(kSseMaxLine, ""), false},
      {"a last line one short of the limit", lineOf(kSseMaxLine - 1, ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The long line between two short ones, fed in pieces like a network would.
    std::vector<std::string> chunks{"data: before\n"};
    for (size_t i = 0; i < c.line.size(); i += 64 * 1024) chunks.push_back(c.line.substr(i, 64 * 1024));
    bool lastLine = c.line.back() != '\n' && c.line.back() != '\r';
    if (!lastLine) chunks.push_back("data: after\n");
    auto stream = std::make_shared<ScriptedStream>(chunks, ScriptedStream::End::eof);
    Outcome out = drain(stream);

    ASSERT_FALSE(out.messages.empty());
    EXPECT_EQ(out.messages.front(), "before");
    if (c.fits) {
      ASSERT_EQ(out.messages.size(), lastLine ? 2u : 3u);
      EXPECT_EQ(out.messages[1], trimSpace(c.line.substr(prefix.size())));
      EXPECT_EQ(out.log.find(kScannerError), std::string::npos);
    } else {
      EXPECT_EQ(out.messages.size(), 1u) << "nothing after the long line";
      EXPECT_NE(out.log.find(kScannerError + "line longer than 1048576 bytes"), std::string::npos) << out.log;
    }
  }
}

TEST(ParseSSE, ReadFailureEndsWithTheLogLine) {
  auto stream = std::make_shared<ScriptedStream>(std::vector<std::string>{"data: one\ndata: tw"},
                                                 ScriptedStream::End::failure, "connection reset by peer");
  Outcome out = drain(stream);
  EXPECT_EQ(out.messages, std::vector<std::string>{"one"}) << "a cut-off line is no message";
  EXPECT_EQ(out.failure, "connection reset by peer");
  EXPECT_NE(out.log.find(kScannerError + "connection reset by peer"), std::string::npos) << out.log;
  // One line, with the log's date prefix, however often the reader is asked again.
  EXPECT_EQ(std::count(out.log.begin(), out.log.end(), '\n'), 1) << out.log;
  EXPECT_TRUE(out.log.size() > 20 && out.log[4] == '/' && out.log[7] == '/') << out.log;
}

// The relay's broker takes every message a read brought whole in one go:
// that must never read the stream, or a payload would wait for the next one.
TEST(ParseSSE, NextReadAlreadyNeverReads) {
  auto stream = std::make_shared<ScriptedStream>(
      std::vector<std::string>{"data: a\n: comment\ndata: b\n\ndata: par", "tial\n"}, ScriptedStream::End::eof);
  SseReader reader = ParseSSE(stream, Context::background());
  EXPECT_EQ(reader.next(), std::optional<std::string>("a"));
  EXPECT_EQ(reader.nextReadAlready(), std::optional<std::string>("b"));
  EXPECT_EQ(reader.nextReadAlready(), std::nullopt);  // "data: par" is not whole yet
  EXPECT_EQ(stream->reads(), 1);
  EXPECT_EQ(reader.next(), std::optional<std::string>("partial"));
  EXPECT_EQ(reader.next(), std::nullopt);
  EXPECT_EQ(reader.nextReadAlready(), std::nullopt);
  EXPECT_TRUE(reader.failure().empty());
}

// The consumer leaves (its context ends) while the reader waits for a silent
// server, or before it has read anything: the stream is closed under the
// reader, which ends at once with the log line.
TEST(ParseSSE, ContextEndingClosesTheStream) {
  struct LeaveCase {
    const char* name;
    bool cancelFirst;
  };
  for (const LeaveCase c : {LeaveCase{"while the server is silent", false}, LeaveCase{"before reading", true}}) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<ScriptedStream>(std::vector<std::string>{"data: 1\n"}, ScriptedStream::End::silence);
    Context ctx = Context::background().withCancel();
    if (c.cancelFirst) ctx.cancel();
    testing::internal::CaptureStderr();
    std::vector<std::string> got;
    std::chrono::steady_clock::duration waited{};
    {
      SseReader reader = ParseSSE(stream, ctx);
      std::thread leaver;
      if (!c.cancelFirst) {
        leaver = std::thread([&] {
          if (!stream->waitForReads(2, 5s)) return;  // the second read meets the silence
          std::this_thread::sleep_for(20ms);
          ctx.cancel();
        });
      }
      auto start = std::chrono::steady_clock::now();
      while (auto m = reader.next()) got.push_back(*m);
      waited = std::chrono::steady_clock::now() - start;
      if (leaver.joinable()) leaver.join();
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.cancelFirst ? std::vector<std::string>{} : std::vector<std::string>{"1"});
    EXPECT_TRUE(stream->closed());
    EXPECT_LT(waited, 2s);
    EXPECT_NE(log.find(kScannerError + "stream closed"), std::string::npos) << log;
  }
}

// A reader that is gone no longer closes the stream when its context ends:
// the stream may have gone on to serve someone else.
TEST(ParseSSE, ReaderGoneLeavesTheStreamToItsOwner) {
  auto stream = std::make_shared<ScriptedStream>(std::vector<std::string>{"data: 1\n"}, ScriptedStream::End::eof);
  Context ctx = Context::background().withCancel();
  {
    SseReader reader = ParseSSE(stream, ctx);
    EXPECT_EQ(reader.next(), std::optional<std::string>("1"));
  }
  ctx.cancel();
  EXPECT_FALSE(stream->closed());
}

}  // namespace
}  // namespace qf
