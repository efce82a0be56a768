// Proves the test tools themselves: the stand-in server and its control API,
// the child-process runner and the silent listener.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/blackhole.h"
#include "support/http_client.h"
#include "support/http_stream.h"
#include "support/standin.h"
#include "support/subprocess.h"

using namespace std::chrono_literals;
using namespace qf::test;

namespace {

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, with no error, so the polling loop further down can call this before the file exists.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(StandIn, LoginStatusAndLogout) {
  StandIn server;
  ASSERT_TRUE(server.ok());

  auto wrong = httpPostJson(server.baseURL() + "/api/login",
                            {{"username", "demo"}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["error"], "Geçersiz kullanıcı adı veya şifre");

  std::string token = server.login();
  ASSERT_EQ(token.size(), 32u);
  auto byHeader = httpGet(server.baseURL() + "/api/auth/status", bearer(token));
  EXPECT_EQ(byHeader.status, 200);
  EXPECT_EQ(byHeader.json()["authenticated"], true);
  EXPECT_EQ(byHeader.json()["username"], "demo");
  // The token must be found even when another cookie comes before it in the same header.
  auto byCookie = httpGet(server.baseURL() + "/api/auth/status",
                          {{"Cookie", "other=1; quillfen_token=" + token}});
  EXPECT_EQ(byCookie.status, 200);

  EXPECT_EQ(httpPost(server.baseURL() + "/api/logout", "", bearer(token)).status, 200);
  // The same token that gave 200 above must now give 401, which shows that logout ends the session
  // on the server.
  auto after = httpGet(server.baseURL() + "/api/auth/status", bearer(token));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.json()["authenticated"], false);
}

TEST(StandIn, PushedEventsReachTheStream) {
  StandIn server;
  ASSERT_TRUE(server.ok());
  std::string token = server.login();

  // No token is sent here. The temporary stream is gone at the end of the statement, before the
  // authorised one opens.
  EXPECT_EQ(HttpStream(server.baseURL() + "/api/events/stream").waitForStatus(5s), 401);

  HttpStream stream(server.baseURL() + "/api/events/stream", bearer(token));
  ASSERT_EQ(stream.waitForStatus(5s), 200);
  EXPECT_EQ(findHeader(stream.headers(), "Content-Type"), "text/event-stream");
  // Wait until the server counts the stream before pushing, so that the event has a listener to
  // reach.
  ASSERT_TRUE(server.waitForOpenStreams(1));

  ASSERT_TRUE(server.pushEvent({{"action", "TEST"}, {"message", "merhaba"}}));
  EXPECT_TRUE(stream.waitForText("data: {\"action\":\"TEST\",\"message\":\"merhaba\"}\n\n", 5s));
  // pushEvent wraps its JSON as a "data:" line with a blank line after it, while push sends the
  // given bytes untouched: here an invalid UTF-8 byte, CRLF and no closing blank line.
  ASSERT_TRUE(server.push("event: x\ndata:raw \xff\r\n"));
  EXPECT_TRUE(stream.waitForText("event: x\ndata:raw \xff\r\n", 5s));

  // An upload is audited, and the audit entry is streamed.
  auto put = httpRequest("PUT", server.baseURL() + "/a.txt", "abc", bearer(token));
  EXPECT_EQ(put.status, 201);
  EXPECT_TRUE(stream.waitForText("a.txt yüklendi", 5s));

  ASSERT_TRUE(server.closeStreams());
  EXPECT_TRUE(stream.waitForEnd(5s));
  // An end caused by the server closing the stream counts as a normal end, not as a transport
  // error.
  EXPECT_FALSE(stream.error()) << stream.error().text();
  EXPECT_TRUE(server.waitForOpenStreams(0));
}

TEST(StandIn, NoticesAClientHangingUpOnAStream) {
  StandIn server;
  ASSERT_TRUE(server.ok());
  std::string token = server.login();
  {
    // The inner block is what hangs up: the stream's destructor runs at its closing brace, and the
    // server must then count down to zero by itself.
    HttpStream stream(server.baseURL() + "/api/events/stream", bearer(token));
    ASSERT_EQ(stream.waitForStatus(5s), 200);
    ASSERT_TRUE(server.waitForOpenStreams(1));
  }
  EXPECT_TRUE(server.waitForOpenStreams(0));
}

TEST(StandIn, OverridesAnswerAsToldThenExpire) {
  StandIn server;
  ASSERT_TRUE(server.ok());
  // With times = 1 the rule is used up by the first login, so the identical second request gets
  // the real answer, 200.
  ASSERT_TRUE(server.override({.method = "POST", .path = "/api/login", .status = 404,
                               .body = "not json", .contentType = "text/plain", .times = 1}));
  auto first = httpPostJson(server.baseURL() + "/api/login",
                            {{"username", "demo"}, {"password", "demo"}});
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body, "not json");
  EXPECT_EQ(first.header("Content-Type"), "text/plain");
  auto second = httpPostJson(server.baseURL() + "/api/login",
                             {{"username", "demo"}, {"password", "demo"}});
  EXPECT_EQ(second.status, 200);

  ASSERT_TRUE(server.override({.path = "/api/auth/status", .hang = true}));
  auto hung = httpGet(server.baseURL() + "/api/auth/status", {}, 300ms);
  // Status stays 0 when no response arrived; curlCode then tells why.
  EXPECT_EQ(hung.status, 0);
  EXPECT_EQ(hung.curlCode, 28);  // CURLE_OPERATION_TIMEDOUT

  ASSERT_TRUE(server.override({.path = "/api/logout", .drop = true}));
  EXPECT_EQ(httpPost(server.baseURL() + "/api/logout", "").curlCode, 52);  // CURLE_GOT_NOTHING

  // A rule with only a delay answers normally afterwards.
  ASSERT_TRUE(server.override({.path = "/api/audit/logs", .delayMs = 800}));
  // The 800 ms delay outlasts this 300 ms limit but fits within the 5 s of the next call, which
  // gets the ordinary 401 for a request without a token.
  auto late = httpGet(server.baseURL() + "/api/audit/logs", {}, 300ms);
  EXPECT_EQ(late.curlCode, 28);
  EXPECT_EQ(httpGet(server.baseURL() + "/api/audit/logs", {}, 5s).status, 401);

  ASSERT_TRUE(server.reset());
  // The hang rule had no times limit, so a prompt 401 here shows that reset removed it.
  EXPECT_EQ(httpGet(server.baseURL() + "/api/auth/status").status, 401);
}

TEST(StandIn, RecordsRequestsAndServesRawAudit) {
  StandIn server;
  ASSERT_TRUE(server.ok());
  std::string token = server.login();

  auto logs = httpGet(server.baseURL() + "/api/audit/logs?limit=2", bearer(token));
  ASSERT_EQ(logs.status, 200);
  ASSERT_TRUE(logs.json().is_array());
  EXPECT_EQ(logs.json().size(), 2u);
  EXPECT_EQ(logs.json()[0]["action"], "LOGIN");  // newest first: our own login
  EXPECT_EQ(httpGet(server.baseURL() + "/api/audit/logs").status, 401);

  const std::string raw = "[ {\"x\" : 1},\"\xff\xfe é\" ]";  // not even UTF-8
  ASSERT_TRUE(server.setAuditRaw(raw));
  // Compared as raw bytes, since the body can't be parsed as valid JSON text.
  EXPECT_EQ(httpGet(server.baseURL() + "/api/audit/logs", bearer(token)).body, raw);

  auto seen = server.requests();
  // Stops the test before the indexing below could run past the end. Entries are in order of
  // arrival: the login made by server.login() is first, the limit=2 query second.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/api/login");
  EXPECT_EQ(StandIn::headerOf(seen[0], "content-type"), "application/json");
  EXPECT_EQ(seen[1]["path"], "/api/audit/logs?limit=2");
  EXPECT_EQ(StandIn::headerOf(seen[1], "Authorization"), "Bearer " + token);
}

TEST(StandIn, StoresUploadsUnderTheDecodedPath) {
  StandIn server;
  ASSERT_TRUE(server.ok());
  std::string token = server.login();
  const std::string url = server.baseURL();

  // Decodes to "a#b?% ç.txt": %23 is #, %3F is ?, %25 is %, %20 is a space and %C3%A7 is ç in
  // UTF-8. Unescaped, # and ? would end the path.
  auto put = httpRequest("PUT", url + "/docs/a%23b%3F%25%20%C3%A7.txt", "içerik", bearer(token));
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(readFile(std::filesystem::path(server.dataDir()) / "docs" / "a#b?% ç.txt"), "içerik");

  Headers chunked = bearer(token);
  chunked.emplace_back("Transfer-Encoding", "chunked");
  EXPECT_EQ(httpRequest("PUT", url + "/c.bin", std::string(100000, 'z'), chunked).status, 201);
  // Exactly the body size, so no chunk framing ended up in the file.
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(server.dataDir()) / "c.bin"), 100000u);

  // Dot segments must be refused in plain and encoded form: "/x/..%2Fy" becomes "/x/../y" once
  // decoded. libcurl removes plain dot segments by default, so the first case depends on the
  // client sending the path unchanged.
  struct Refused {
    const char* path;
    long status;
  } cases[] = {{"/x/../y", 400}, {"/x/%2e%2e/y", 400}, {"/x/..%2Fy", 400}, {"/", 400}};
  for (const auto& c : cases) {
    auto r = httpRequest("PUT", url + c.path, "z", bearer(token));
    EXPECT_EQ(r.status, c.status) << c.path;
  }
  EXPECT_EQ(httpRequest("PUT", url + "/b.txt", "z").status, 401);

  // A rule may name an upload by its decoded path.
  ASSERT_TRUE(server.override({.method = "PUT", .path = "/docs/refused é.txt", .status = 403}));
  EXPECT_EQ(httpRequest("PUT", url + "/docs/refused%20%C3%A9.txt", "z", bearer(token)).status, 403);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(server.dataDir()) / "docs" / "refused é.txt"));
  // "y" is where the refused "/x/../y" paths would have landed had they been resolved.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(server.dataDir()) / "y"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(server.dataDir()) / "b.txt"));
}

TEST(StandIn, WritesAPutAsItReadsItSoACutOffPutLeavesACutOffFile) {
  StandIn server;
  ASSERT_TRUE(server.ok());
  std::string token = server.login();
  const std::filesystem::path file = std::filesystem::path(server.dataDir()) / "big.bin";
  // The old content starts with a byte other than 'b', so the first byte is enough to tell old
  // from new below.
  ASSERT_EQ(httpRequest("PUT", server.baseURL() + "/big.bin", "önceki içerik", bearer(token)).status, 201);
  // More than the socket buffers on both sides can hold, so the abort
  // reaches the server before the whole body does.
  const std::string body(16 << 20, 'b');
  ASSERT_TRUE(server.slowPut(2 << 20));
  auto slow = httpRequest("PUT", server.baseURL() + "/big.bin", body, bearer(token), 500ms);
  EXPECT_EQ(slow.curlCode, 28);

  // Like servers that write as they read: the old file is gone, and what
  // arrived before the abort stays under the real name.
  std::string stored;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // rfind with position 0 looks at the first byte alone. It gives 0 once the file starts with 'b',
  // and npos while the file is missing, empty or still old, so the loop goes on until new data
  // shows or 10 s pass.
  while ((stored = readFile(file)).rfind('b', 0) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(stored.rfind('b', 0), 0u) << "the old file is still there";
  EXPECT_LT(stored.size(), body.size());
  // Nothing but 'b' means no remains of the old content.
  EXPECT_EQ(stored.find_first_not_of('b'), std::string::npos);

  // Zero lifts the slowdown, so the same body now arrives whole and replaces the partial file.
  ASSERT_TRUE(server.slowPut(0));
  EXPECT_EQ(httpRequest("PUT", server.baseURL() + "/big.bin", body, bearer(token), 30s).status, 201);
  EXPECT_EQ(std::filesystem::file_size(file), body.size());
}

TEST(Subprocess, CapturesOutputStatusAndLines) {
  Subprocess p;
  // start returns an error object that is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(p.start("/bin/sh", {"-c", "echo one; echo \"$GREETING\" >&2; echo two; exit 3"},
                       {{"GREETING", "merhaba"}}));
  // Skips "one" and moves the stdout position past "two", so the next search for "^o" finds
  // nothing. Stderr keeps a position of its own.
  EXPECT_EQ(p.waitForLine(std::regex("^t"), 5s), "two");
  EXPECT_EQ(p.waitForLine(std::regex("^o"), 5s), std::nullopt);  // already behind us
  EXPECT_EQ(p.waitForLine(std::regex("merhaba"), 5s, Stream::Err), "merhaba");
  auto st = p.wait(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  // The full text is still there, whatever waitForLine has consumed.
  EXPECT_EQ(p.stdoutText(), "one\ntwo\n");
}

TEST(Subprocess, UnsetsEnvironmentAndStopsBySignal) {
  // Set in this process so that the child would inherit it if unsetEnv had no effect.
  setenv("QF_SELFTEST_VAR", "present", 1);
  Subprocess p;
  // "${VAR-unset}" prints "unset" when the variable is not defined at all; an empty one would give
  // "[]". exec puts sleep in the shell's place under the same pid, so the signal below, sent to
  // the child alone, ends sleep itself.
  ASSERT_FALSE(p.start("sh", {"-c", "echo \"[${QF_SELFTEST_VAR-unset}]\"; exec sleep 30"}, {},
                       {"QF_SELFTEST_VAR"}));
  EXPECT_EQ(p.waitForLine(std::regex(R"(^\[)"), 5s), "[unset]");
  EXPECT_FALSE(p.wait(50ms));
  EXPECT_TRUE(p.signal(SIGTERM));
  auto st = p.wait(5s);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGTERM);
  unsetenv("QF_SELFTEST_VAR");
}

TEST(Subprocess, ReportsAProgramThatCannotStart) {
  Subprocess p;
  // The failed launch has to come back from start itself, not later as an exit status.
  EXPECT_TRUE(p.start("/nonexistent/program", {}));
}

TEST(Blackhole, AcceptsButNeverAnswers) {
  BlackholeListener hole;
  ASSERT_TRUE(hole.ok());
  auto r = httpGet(hole.baseURL() + "/", {}, 300ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.curlCode, 28);  // timed out, not refused
  // Shows that the timeout came after a connection was made.
  EXPECT_EQ(hole.acceptedCount(), 1);

  // The contrast to the listener above: with nobody listening, connecting fails at once with 7
  // instead of running into the time limit with 28.
  auto refused = httpGet("http://127.0.0.1:" + std::to_string(closedPort()) + "/", {}, 2s);
  EXPECT_EQ(refused.curlCode, 7);  // CURLE_COULDNT_CONNECT
}
