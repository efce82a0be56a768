// Another account on the machine against the real binary: it can reach the
// panel's port like anyone, but gets neither the page (with its key) nor an
// answer to a keyed upload of the user's private file, and nothing is sent
// to the server; the user's own requests in the same run are served.
#include <gtest/gtest.h>

#include <regex>

#include "faults/toolbox_process.h"
#include "http/foreign_uid.h"
#include "support/scratch.h"
#include "support/standin.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using qf::http::test::exchangeAs;

int puts(StandIn& server) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.value("method", "") == "PUT";
  return n;
}

TEST(ForeignPeer, AnotherUidGetsNoPageNoAnswerAndNoFileLeaves) {
  if (!qf::http::test::canActAsAnotherUser()) GTEST_SKIP() << qf::http::test::kNeedsRoot;
  StandIn server;
  ASSERT_TRUE(server.ok());
  Toolbox toolbox(ToolboxOptions{server.baseURL()});
  ASSERT_TRUE(toolbox.ok());
  ASSERT_EQ(toolbox.login(server.user(), server.password()).json().value("ok", false), true);
  ScratchDir dir;
  writeFile(dir / "id_rsa", "the user's private key\n", 0600);
  const std::string secret = (dir / "id_rsa").string();

  const std::string host = "Host: 127.0.0.1:" + std::to_string(toolbox.port()) + "\r\n";
  const std::string body = nlohmann::json{{"paths", {secret}}}.dump();
  const std::string page = "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const std::string upload = "POST /api/upload-local HTTP/1.1\r\n" + host + "X-Tray-Api-Key: " + toolbox.key() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(exchangeAs(true, "127.0.0.1", toolbox.port(), page), "bytes 0 \n");
  EXPECT_EQ(exchangeAs(true, "127.0.0.1", toolbox.port(), upload), "bytes 0 \n");
  EXPECT_EQ(puts(server), 0) << server.requests().dump();

  // The user's own programs, in the same run: the page and the very same upload.
  EXPECT_NE(exchangeAs(false, "127.0.0.1", toolbox.port(), page).find(" HTTP/1.1 200 OK"), std::string::npos);
  HttpResponse own = toolbox.callJson("/api/upload-local", {{"paths", {secret}}});
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json().value("ok", false), true) << own.body;
  EXPECT_EQ(puts(server), 1) << server.requests().dump();

  // Two refusals of one uid within a minute: one line.
  const std::regex refusal(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[HATA\] Panel bağlantısı reddedildi: .*\(uid 47113\)$)");
  EXPECT_TRUE(toolbox.process().waitForLine(refusal, 5s, Stream::Err)) << toolbox.process().describe();
  EXPECT_FALSE(toolbox.process().waitForLine(refusal, 300ms, Stream::Err)) << toolbox.process().describe();
}

}  // namespace
}  // namespace qf::test
