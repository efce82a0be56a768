// How "host:port" texts split: the listen address (port required) and the
// Host header (port optional) read through the same rules.
#include "base/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

struct SplitCase {
  std::string text;
  PortPart part;
  // On success: host, port, bracketed, hasPort. On failure: the reason after
  // "address <text>: ".
  std::string host, port;
  bool bracketed, hasPort;
  std::string why;
};

constexpr PortPart req = PortPart::required;
constexpr PortPart opt = PortPart::optional;

TEST(SplitHostPort, Table) {
  const SplitCase cases[] = {
      // IPv4, names, bracketed IPv6, an empty host (every interface).
      {"127.0.0.1:80", req, "127.0.0.1", "80", false, true, ""},
      {"files.example.org:8443", req, "files.example.org", "8443", false, true, ""},
      {"[::1]:80", req, "::1", "80", true, true, ""},
      {"[fe80::1%eth0]:9", req, "fe80::1%eth0", "9", true, true, ""},
      {":8080", req, "", "8080", false, true, ""},
      {"[]:80", req, "", "80", true, true, ""},
      // The port is split off as written; reading it is the caller's.
      {"127.0.0.1:", req, "127.0.0.1", "", false, true, ""},
      {"127.0.0.1:0", req, "127.0.0.1", "0", false, true, ""},
      {"127.0.0.1:99999", req, "127.0.0.1", "99999", false, true, ""},
      {"127.0.0.1:http", req, "127.0.0.1", "http", false, true, ""},
      {"127.0.0.1:-1", req, "127.0.0.1", "-1", false, true, ""},
      // Without a port.
      {"127.0.0.1", req, "", "", false, false, "missing port in address"},
      {"[::1]", req, "", "", false, false, "missing port in address"},
      {"", req, "", "", false, false, "missing port in address"},
      {"[a", req, "", "", false, false, "missing port in address"},
      {"localhost", opt, "localhost", "", false, false, ""},
      {"[::1]", opt, "::1", "", true, false, ""},
      {"", opt, "", "", false, false, ""},
      // Colons the host may not hold.
      {"::1:80", req, "", "", false, false, "too many colons in address"},
      {"::1", opt, "", "", false, false, "too many colons in address"},
      {"a:b:c", opt, "", "", false, false, "too many colons in address"},
      {"[::1]:80:90", req, "", "", false, false, "too many colons in address"},
      // Brackets that do not go round the whole host.
      {"[::1:80", req, "", "", false, false, "missing ']' in address"},
      {"[::1", opt, "", "", false, false, "missing ']' in address"},
      {"[::1]x:80", req, "", "", false, false, "missing port in address"},
      {"[::1]x", opt, "", "", false, false, "missing port in address"},
      {"a[b]:80", req, "", "", false, false, "unexpected '[' in address"},
      {"a]:80", req, "", "", false, false, "unexpected ']' in address"},
      {"[[::1]]:80", req, "", "", false, false, "missing port in address"},
      {"[::1]:8]0", req, "", "", false, false, "unexpected ']' in address"},
      {"host:[80]", opt, "", "", false, false, "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.part == req ? " (port required)" : " (port optional)"));
    Result<HostPort> got = splitHostPort(c.text, c.part);
    if (!c.why.empty()) {
      EXPECT_EQ(got.err.text(), "address " + c.text + ": " + c.why);
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value().host, c.host);
    EXPECT_EQ(got.value().port, c.port);
    EXPECT_EQ(got.value().bracketed, c.bracketed);
    EXPECT_EQ(got.value().hasPort, c.hasPort);
  }
}

// A C call would see only what comes before the NUL: "127.0.0.1" and "::1".
TEST(SplitHostPort, RefusesNulBytes) {
  for (const std::string& text : {std::string("127.0.0.1\0.evil:80", 18), std::string("[::1\0]:80", 9),
                                  std::string("localhost:80\0", 13), std::string("\0", 1)}) {
    for (PortPart part : {req, opt}) {
      Result<HostPort> got = splitHostPort(text, part);
      EXPECT_EQ(got.err.text(), "address " + text + ": NUL byte in address");
    }
  }
}

TEST(ParsePortNumber, Table) {
  const struct {
    std::string digits;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"0", 0},        {"80", 80},           {"00080", 80},        {"65535", 65535},
      {"65536", {}},   {"99999", {}},        {"000080", {}},       {"4294967376", {}},
      {"", {}},        {"+80", {}},          {"-1", {}},           {" 80", {}},
      {"80 ", {}},     {"8o", {}},           {"http", {}},         {std::string("80\0", 3), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(parsePortNumber(c.digits), c.want);
  }
}

}  // namespace
}  // namespace qf
