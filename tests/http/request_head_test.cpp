/*
 * Checks how a request head is judged once it has been split into fields, and how a Request looks
 * up headers and query parameters. The helper check() turns raw text into a Request and passes it
 * to checkRequestHead(), which fills in the path, host and length and describes the body in
 * RequestFraming. One table lists heads that must be accepted, with every resulting value, and
 * another lists heads that must be refused, with the status. Accepted means a HeadError status of
 * 0.
 */
#include <gtest/gtest.h>

#include "http/request_head.h"

namespace qf::http {
namespace {

using Body = RequestFraming::Body;
using namespace std::string_literals;

// Splits a head the way the library hands it over: method, target and
// version from the request line, then the fields with their values trimmed.
HeadError check(std::string_view head, Request& req, RequestFraming& f) {
  // Holds `head` by reference and cuts the returned line and its CRLF off the front. Without a
  // CRLF it returns the rest and leaves `head` empty, so the next call yields an empty line and
  // the field loop below ends.
  auto line = [&head] {
    size_t end = head.find("\r\n");
    std::string_view l = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    return l;
  };
  std::string_view first = line();
  // Cuts at the first and the last blank, so "GET /a b HTTP/1.1" gives the target "/a b". The
  // stray blank thus reaches checkRequestHead(), which has to refuse it.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  req.proto = std::string(first.substr(sp2 + 1));
  for (std::string_view l = line(); !l.empty(); l = line()) {
    size_t colon = l.find(':');
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated fields stay separate and in order, and names keep their case; joining them here
    // would hide the duplicates that the checks look for.
    req.headers.emplace_back(std::string(l.substr(0, colon)), std::string(value));
  }
  return checkRequestHead(req, f);
}

struct AcceptedCase {
  const char* name;
  std::string head;
  std::string method, path, rawQuery, host;
  // -1 for a chunked body, whose length is not known in advance; 0 when there is no body.
  long long contentLength;
  Body body;
  // The first flag is expected only when a body follows: the GET with "Expect: 100-continue" has
  // it false. The second covers both a "close" token and HTTP/1.0 without keep-alive.
  bool expectContinue, wantsClose;
};
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class AcceptedHead : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedHead, Parses) {
  const auto& c = GetParam();
  Request req;
  RequestFraming f;
  HeadError e = check(c.head, req, f);
  // Stops here on a refusal, as the values below would mean nothing, and prints the reason.
  ASSERT_EQ(e.status, 0) << e.reason;
  EXPECT_EQ(req.method, c.method);
  EXPECT_EQ(req.path, c.path);
  EXPECT_EQ(req.rawQuery, c.rawQuery);
  EXPECT_EQ(req.host, c.host);
  EXPECT_EQ(req.contentLength, c.contentLength);
  EXPECT_EQ(f.body, c.body);
  EXPECT_EQ(f.expectContinue, c.expectContinue);
  EXPECT_EQ(f.wantsClose, c.wantsClose);
}

// Some rules the rows fix: the host in an absolute target beats the Host header, the path is
// decoded while the query stays raw, two equal Content-Length fields count as one, and a length of
// 0 means no body. Connection tokens count in any case and in a later header too.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedHead,
    ::testing::Values(
        AcceptedCase{"simple", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a", "", "x", 0, Body::None, false, false},
        AcceptedCase{"any_method_token", "PROPFIND /d HTTP/1.1\r\nHost: x\r\n\r\n", "PROPFIND", "/d", "", "x", 0, Body::None, false, false},
        AcceptedCase{"decoded_path_raw_query", "GET /a%20b/%C3%BC?x=1%202&y HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
                     "/a b/\xC3\xBC", "x=1%202&y", "x", 0, Body::None, false, false},
        AcceptedCase{"absolute_form_takes_host_from_target", "GET http://h.example:81/p?q=1 HTTP/1.1\r\nHost: other\r\n\r\n",
                     "GET", "/p", "q=1", "h.example:81", 0, Body::None, false, false},
        AcceptedCase{"absolute_form_without_path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", "", "h", 0, Body::None, false, false},
        AcceptedCase{"header_names_any_case_values_trimmed", "POST / HTTP/1.1\r\nhOsT:   x  \r\ncontent-LENGTH: \t12 \r\n\r\n",
                     "POST", "/", "", "x", 12, Body::Length, false, false},
        AcceptedCase{"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", "POST", "/", "", "x", -1, Body::Chunked, false, false},
        AcceptedCase{"chunked_with_empty_list_elements", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked ,\r\n\r\n",
                     "POST", "/", "", "x", -1, Body::Chunked, false, false},
        AcceptedCase{"zero_length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "POST", "/", "", "x", 0, Body::None, false, false},
        AcceptedCase{"same_length_twice", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
                     "POST", "/", "", "x", 3, Body::Length, false, false},
        AcceptedCase{"expect_continue", "PUT /f HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 9\r\n\r\n",
                     "PUT", "/f", "", "x", 9, Body::Length, true, false},
        AcceptedCase{"expect_continue_without_body", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
                     "GET", "/", "", "x", 0, Body::None, false, false},
        AcceptedCase{"connection_close_token", "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, Close\r\n\r\n", "GET", "/", "", "x", 0, Body::None, false, true},
        AcceptedCase{"http10_closes_by_default", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "", "", 0, Body::None, false, true},
        AcceptedCase{"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "", "", 0, Body::None, false, false},
        AcceptedCase{"close_in_a_later_connection_header", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
                     "GET", "/", "", "x", 0, Body::None, false, true},
        AcceptedCase{"http10_keep_alive_in_a_later_header", "GET / HTTP/1.0\r\nConnection: x\r\nConnection: Keep-Alive\r\n\r\n",
                     "GET", "/", "", "", 0, Body::None, false, false},
        AcceptedCase{"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS", "*", "", "x", 0, Body::None, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string head;
  // 400 marks a malformed or ambiguous head, 501 a transfer coding other than chunked.
  int status;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedHead : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedHead, Refuses) {
  Request req;
  RequestFraming f;
  EXPECT_EQ(check(GetParam().head, req, f).status, GetParam().status);
}

// A repeated "chunked" gives 400, but "chunked, gzip" gives 501 because of the other coding. The
// huge length has 20 digits and exceeds 64 bits, so it must be refused and not wrap around. The
// head with the control byte needs its `s` suffix, or the text would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHead,
    ::testing::Values(
        RefusedCase{"missing_host_in_http11", "GET / HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        RefusedCase{"bad_host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        RefusedCase{"space_in_target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusedCase{"bad_method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusedCase{"relative_target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusedCase{"broken_escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusedCase{"truncated_escape", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefusedCase{"control_in_value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, 400},
        RefusedCase{"signed_length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n", 400},
        RefusedCase{"differing_lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        RefusedCase{"huge_length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        RefusedCase{"gzip_transfer_encoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        // Framing two readers could disagree on.
        RefusedCase{"chunked_and_length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        RefusedCase{"length_and_chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", 400},
        RefusedCase{"http10_with_transfer_encoding", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        RefusedCase{"http10_with_transfer_encoding_and_length", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", 400},
        RefusedCase{"chunked_twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
        RefusedCase{"chunked_twice_in_two_headers", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        RefusedCase{"empty_transfer_encoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n", 400},
        RefusedCase{"chunked_not_last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501}),
    [](const auto& info) { return std::string(info.param.name); });

// An expectation the server does not know is no error at this stage; the head passes with status 0
// and the flag leaves the answer to the caller.
TEST(RequestHead, UnknownExpectationIsFlagged) {
  Request req;
  RequestFraming f;
  ASSERT_EQ(check("GET / HTTP/1.1\r\nHost: x\r\nExpect: dance\r\n\r\n", req, f).status, 0);
  EXPECT_TRUE(f.unknownExpectation);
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
