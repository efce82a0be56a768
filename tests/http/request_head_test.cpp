#include <gtest/gtest.h>

#include "http/exchange.h"

namespace qf::http {
namespace {

using namespace std::string_literals;

// A head as the library hands it over: method, raw target and version,
// then the fields with their values trimmed.
std::string read(std::string_view head, Request& req) {
  auto line = [&head] {
    size_t end = head.find("\r\n");
    std::string_view l = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    return l;
  };
  std::string_view first = line();
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  req.proto = std::string(first.substr(sp2 + 1));
  for (std::string_view l = line(); !l.empty(); l = line()) {
    size_t colon = l.find(':');
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.emplace_back(std::string(l.substr(0, colon)), std::string(value));
  }
  return readRequestHead(req);
}

struct AcceptedCase {
  const char* name;
  std::string head;
  std::string path, rawQuery, host;
  long long contentLength;
};
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class AcceptedHead : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedHead, Reads) {
  const auto& c = GetParam();
  Request req;
  ASSERT_EQ(read(c.head, req), "");
  EXPECT_EQ(req.path, c.path);
  EXPECT_EQ(req.rawQuery, c.rawQuery);
  EXPECT_EQ(req.host, c.host);
  EXPECT_EQ(req.contentLength, c.contentLength);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedHead,
    ::testing::Values(
        AcceptedCase{"simple", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "/a", "", "x", 0},
        AcceptedCase{"decoded_path_raw_query", "GET /a%20b/%C3%BC?x=1%202&y HTTP/1.1\r\nHost: x\r\n\r\n",
                     "/a b/\xC3\xBC", "x=1%202&y", "x", 0},
        AcceptedCase{"escaped_slash_and_question_mark_stay_in_the_path", "GET /a%2Fb%3Fc HTTP/1.1\r\nHost: x\r\n\r\n",
                     "/a/b?c", "", "x", 0},
        AcceptedCase{"absolute_form_takes_host_from_target",
                     "GET http://h.example:81/p?q=1 HTTP/1.1\r\nHost: other\r\n\r\n", "/p", "q=1", "h.example:81", 0},
        AcceptedCase{"absolute_form_without_path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", "/", "", "h", 0},
        AcceptedCase{"header_names_any_case", "POST / HTTP/1.1\r\nhOsT: x\r\ncontent-LENGTH: 12\r\n\r\n", "/", "", "x", 12},
        AcceptedCase{"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "/", "", "x", -1},
        AcceptedCase{"http10_without_host", "GET / HTTP/1.0\r\n\r\n", "/", "", "", 0},
        AcceptedCase{"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "*", "", "x", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What the library lets through but would reach a handler wrong.
TEST(RequestHead, RefusesWhatWouldReachAHandlerWrong) {
  const std::string heads[] = {
      "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s,
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x7f\r\n\r\n",
  };
  for (const auto& head : heads) {
    Request req;
    EXPECT_NE(read(head, req), "") << head;
  }
}

TEST(Request, QueryParamDecodesFirstValue) {
  Request req;
  // In the first value "+" becomes a blank and "%2B" a plus, giving "a+b c". The pair "semi=1;x=2"
  // is dropped whole because of its semicolon, so x is 3 and not 2. "bad" is dropped for its
  // broken escape, while "flag" without "=" counts as present and empty.
  req.rawQuery = "token=a%2Bb+c&token=second&empty=&flag&bad=%zz&semi=1;x=2&x=3";
  struct {
    const char* name;
    const char* value;
    // Checked separately because queryParam() returns "" both for an empty value and for a missing
    // name.
    bool present;
  } cases[] = {
      {"token", "a+b c", true}, {"empty", "", true}, {"flag", "", true}, {"bad", "", false},
      {"semi", "", false},      {"x", "3", true},    {"missing", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(req.queryParam(c.name), c.value) << c.name;
    EXPECT_EQ(req.hasQueryParam(c.name), c.present) << c.name;
  }
}

// The two names differ only in case, so both match, and the earlier one has to win.
TEST(Request, HeaderLookupIgnoresCaseAndTakesFirst) {
  Request req;
  req.headers = {{"X-Tray-Api-Key", "one"}, {"x-tray-api-key", "two"}};
  EXPECT_EQ(req.header("X-TRAY-API-KEY"), "one");
  EXPECT_EQ(req.header("Absent"), "");
}

// "closed" begins with "close" but is another token, so a plain substring search would fail here.
TEST(RequestHead, HasTokenMatchesWholeTokens) {
  EXPECT_TRUE(hasToken("keep-alive, Close", "close"));
  EXPECT_FALSE(hasToken("closed", "close"));
  EXPECT_FALSE(hasToken("", "close"));
}

}  // namespace
}  // namespace qf::http
