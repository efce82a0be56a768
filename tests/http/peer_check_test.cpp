// The listener serves the programs of this process's own uid only: another
// account's connection is closed before a byte is read or written, and
// its refusal is logged once a minute at most.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>

#include "http/foreign_uid.h"
#include "http/test_server.h"
#include "support/scratch.h"
#include "support/stderr_capture.h"

namespace qf::http::test {
namespace {

constexpr char kRequest[] = "GET /secret HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

struct Visitor {
  const char* listen;
  const char* host;
  bool foreign;
};

TEST(PeerCheck, AnotherUidGetsNoAnswerWhileOurOwnIsServed) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << kNeedsRoot;
  const Visitor visitors[] = {
      {"127.0.0.1:0", "127.0.0.1", true},
      {"127.0.0.1:0", "127.0.0.1", false},
      {"[::1]:0", "::1", true},
      {"[::1]:0", "::1", false},
  };
  for (const Visitor& v : visitors) {
    SCOPED_TRACE(std::string(v.listen) + (v.foreign ? ", another uid" : ", our uid"));
    std::atomic<int> handled{0};
    TestServer srv(
        [&](Request&, ResponseWriter& w) {
          ++handled;
          w.write("key");
        },
        {}, v.listen);
    ASSERT_FALSE(srv.listenError) << srv.listenError.text();
    std::string got = exchangeAs(v.foreign, v.host, srv.port, kRequest);
    if (v.foreign) {
      EXPECT_EQ(got, "bytes 0 \n");
      EXPECT_EQ(handled.load(), 0);
    } else {
      EXPECT_NE(got.find(" HTTP/1.1 200"), std::string::npos) << got;
      EXPECT_EQ(handled.load(), 1);
    }
  }
}

TEST(PeerCheck, ARefusedUidIsLoggedOnceAMinute) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << kNeedsRoot;
  qf::test::ScratchDir dir;
  std::string log;
  {
    qf::test::StderrCapture capture(dir / "stderr");
    TestServer srv([](Request&, ResponseWriter& w) { w.write("key"); });
    ASSERT_FALSE(srv.listenError);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchangeAs(true, "127.0.0.1", srv.port, kRequest), "bytes 0 \n");
    EXPECT_NE(exchangeAs(false, "127.0.0.1", srv.port, kRequest).find(" HTTP/1.1 200"), std::string::npos);
    srv.stop(std::chrono::milliseconds(0));
    log = capture.text();
  }
  static const std::regex refusal(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[HATA\] Panel bağlantısı reddedildi: bağlanan program başka bir kullanıcıya ait \(uid 47113\)$)");
  int lines = 0, refusals = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    ++lines;
    if (std::regex_search(line, refusal)) ++refusals;
  }
  EXPECT_EQ(refusals, 1) << log;
  EXPECT_EQ(lines, 1) << log;
}

}  // namespace
}  // namespace qf::http::test
