/*
 * Feeds a table of Host header values to isAllowedHost, each with the host name the panel was
 * configured with, and compares the verdicts. Address literals pass with or without a port, IPv6
 * only inside brackets, while names pass only as localhost or the configured name, in any letter
 * case. The refused rows cover lookalike names, broken brackets and malformed ports. Two checks
 * after the table cover text with an embedded NUL.
 */
#include "panel/host_check.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

struct HostCase {
  const char* host;
  const char* listenHost;
  bool allowed;
};

TEST(HostCheck, AcceptsOnlyNamesThatCannotBeRebound) {
  // Port rows mark the range: 0 and 65535 pass, 65536 does not, and a colon must be followed by
  // digits alone.
  const HostCase cases[] = {
      {"127.0.0.1", "", true},
      {"127.0.0.1:8765", "", true},
      {"127.0.0.2", "", true},
      {"192.168.1.20:80", "", true},
      {"[::1]", "", true},
      {"[::1]:8765", "", true},
      {"[fe80::1]:1", "", true},
      {"localhost", "", true},
      {"localhost:8765", "", true},
      {"LOCALHOST", "", true},
      {"LocalHost:1", "", true},
      {"localhost:0", "", true},
      {"localhost:65535", "", true},
      {"panel.box.lan:8765", "panel.box.lan", true},
      {"PANEL.box.lan", "panel.box.lan", true},

      {"", "", false},
      {"evil.example", "", false},
      {"evil.example:8765", "", false},
      {"localhost.evil.example", "", false},
      {"localhost.", "", false},
      {"127.0.0.1.evil.example", "", false},
      {"evil.example", "panel.box.lan", false},
      {"evil.example", "127.0.0.1", false},
      {"::1", "", false},
      {"[::1", "", false},
      {"[::1]x", "", false},
      {"[evil.example]", "", false},
      {"[127.0.0.1]", "", false},
      {"localhost:", "", false},
      {"localhost:80x", "", false},
      {"localhost:80:80", "", false},
      {"localhost:65536", "", false},
      {"localhost:+80", "", false},
      {"localhost:http", "", false},
      {"[::1]:", "", false},
      {"[::1]:80]", "", false},
      {"[[::1]]", "", false},
      {"::1", "::1", false},
      {":8765", "", false},
      {"127.1", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAllowedHost(c.host, c.listenHost), c.allowed) << "Host " << c.host << ", listen " << c.listenHost;
  }
  // An address parser sees a text only up to a NUL: these would pass as
  // 127.0.0.1 and ::1.
  EXPECT_FALSE(isAllowedHost(std::string("127.0.0.1\0.evil.example", 23), ""));
  // The explicit length keeps the NUL and what follows it: "[::1", the NUL and "]" make 6 bytes.
  EXPECT_FALSE(isAllowedHost(std::string("[::1\0]", 6), ""));
}

}  // namespace
}  // namespace qf
