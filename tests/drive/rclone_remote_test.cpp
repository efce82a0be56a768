// The remote that the drive hands rclone: a name that stays with server and
// user while the token changes, a token that travels as one cookie value or
// not at all, and the token hidden in every form rclone might print it in.
#include "drive/rclone_remote.h"

#include <gtest/gtest.h>

#include <map>

namespace qf::test {
namespace {

std::map<std::string, std::string> envOf(const RcloneRemote& r) { return {r.env.begin(), r.env.end()}; }

TEST(RcloneRemote, NameFollowsServerAndUserNotTheToken) {
  auto a = rcloneRemote("https://files.example.test", "ada", "tok1");
  auto b = rcloneRemote("https://files.example.test", "ada", "tok2");
  auto otherUser = rcloneRemote("https://files.example.test", "bob", "tok1");
  auto otherServer = rcloneRemote("https://files2.example.test", "ada", "tok1");
  // Server and user joined without a separator would meet here.
  auto shifted = rcloneRemote("https://files.example.testa", "da", "tok1");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value().name, b.value().name);
  EXPECT_NE(a.value().name, otherUser.value().name);
  EXPECT_NE(a.value().name, otherServer.value().name);
  EXPECT_NE(a.value().name, shifted.value().name);
  EXPECT_EQ(a.value().name.size(), 24u);
  EXPECT_EQ(a.value().name.rfind("quillfen", 0), 0u);

  // Only the header differs between two logins: it is no remote option,
  // whose values rclone folds into its cache folder's name.
  auto envA = envOf(a.value()), envB = envOf(b.value());
  envA.erase("RCLONE_HEADER");
  envB.erase("RCLONE_HEADER");
  EXPECT_EQ(envA, envB);
}

TEST(RcloneRemote, EnvironmentDefinesTheWholeRemote) {
  auto r = rcloneRemote("http://127.0.0.1:8080/dav", "ada", "a,b\"c");
  ASSERT_FALSE(r.err) << r.err.text();
  std::string upperName;
  for (char c : r.value().name) upperName += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::map<std::string, std::string> expected = {
      {"RCLONE_CONFIG_" + upperName + "_TYPE", "webdav"},
      {"RCLONE_CONFIG_" + upperName + "_URL", "http://127.0.0.1:8080/dav/"},
      {"RCLONE_CONFIG_" + upperName + "_VENDOR", "other"},
      {"RCLONE_HEADER", "Cookie: quillfen_token=a,b\"c"},
  };
  EXPECT_EQ(envOf(r.value()), expected);
}

TEST(RcloneRemote, TokensThatCannotBeOneCookieValueAreRefused) {
  const std::pair<std::string, bool> cases[] = {
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2ln", true},
      {"tok,X-Injected,yes,Authorization,Basic Zm9vOmJhcg==", true},
      {"a\"b", true},
      {"semi;colon=ok", true},
      {"", false},
      {" lead", false},
      {"trail ", false},
      {"line\r\nX-Injected: yes", false},
      {"tab\tin", false},
      {"del\x7f", false},
      {"t\xc3\xbcrk", false},
  };
  for (const auto& [token, ok] : cases) {
    auto r = rcloneRemote("https://files.example.test", "ada", token);
    EXPECT_EQ(!r.err, ok) << token;
    if (r.err && !token.empty()) {
      EXPECT_EQ(r.err.text().find(token), std::string::npos) << r.err.text();
    }
  }
}

TEST(MaskSecret, EveryFormOfTheTokenIsHidden) {
  const std::string token = R"(ab"c\d,e%f)";
  const std::pair<std::string, std::string> cases[] = {
      {"plain " + token + " end", "plain *** end"},
      {R"(go "ab\"c\\d,e%f" end)", R"(go "***" end)"},
      {R"(csv "ab""c\d,e%f" end)", R"(csv "***" end)"},
      {"url ab%22c%5Cd%2Ce%25f end", "url *** end"},
      {"twice " + token + token, "twice ******"},
      {"none here", "none here"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(maskSecret(text, token), masked) << text;
  EXPECT_EQ(maskSecret("kept", ""), "kept");
}

}  // namespace
}  // namespace qf::test
