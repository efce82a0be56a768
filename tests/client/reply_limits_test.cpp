// Replies over their limit: a server (or a broken proxy in front of it) that
// answers without end, or announces more than a reply of its kind carries,
// fails that one call with a Turkish sentence at once, and its connection is
// closed rather than kept for the next request.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "client/client.h"
#include "client/connection_pool.h"
#include "client/scripted_server.h"
#include "client/standin_fixture.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::Override;
using test::ScriptedServer;

std::string tooLargeSentence(const std::string& base) {
  return base +
         ": Sunucunun yanıtı çok büyük (okuma durduruldu). Adresin bir Quillfen sunucusunu gösterdiğinden emin olun.";
}

// A PUT of a few bytes.
BodySource smallBody() {
  auto left = std::make_shared<std::string>("merhaba");
  return BodySource{[left](char* buf, size_t len, std::string&) -> long long {
                      size_t n = std::min(len, left->size());
                      left->copy(buf, n);
                      left->erase(0, n);
                      return static_cast<long long>(n);
                    },
                    7, nullptr, nullptr};
}

class ReplyLimits : public test::WithStandIn {
 protected:
  void SetUp() override {
    WithStandIn::SetUp();
    client = std::make_unique<Client>(standin().baseURL(), "", "");
    client->SetToken(standin().login(), "demo", "admin");
  }
  std::unique_ptr<Client> client;
};

// Each kind of call, once against a reply that never ends and once more
// (the rule used up) against the normal one: the client is none the worse.
TEST_F(ReplyLimits, AnEndlessReplyFailsItsCallAndItsConnectionIsClosed) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string piece;  // repeated without end
    std::function<Error(Client&)> call;
  };
  const Case cases[] = {
      {"login", "POST", "/api/login", R"({"token":"t","username":"demo",)",
       [](Client& c) { return c.Login(Context::background(), "demo", "demo").err; }},
      {"status", "GET", "/api/auth/status", R"({"authenticated":true,"x":1,)",
       [](Client& c) { return c.Status(Context::background()).err; }},
      {"audit log", "GET", "/api/audit/logs?limit=5", R"({"action":"LOGIN","message":"giriş"},)",
       [](Client& c) { return c.AuditLogs(Context::background(), 5).err; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(standin().override(
        Override{.method = k.method, .path = k.path, .status = 200, .body = k.piece, .endless = true, .times = 1}));
    auto start = std::chrono::steady_clock::now();
    Error err = k.call(*client);
    // Ended by the limit, well before the 8 s of a regular exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(err.text(), tooLargeSentence(client->ServerURL()));
    EXPECT_EQ(client->pool().idleCount(), 0u) << "the connection of a refused reply went back to the pool";

    err = k.call(*client);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(client->pool().idleCount(), 1u);
  }
}

// A PUT's reply is read only to be dropped; its status is the outcome. A
// server that stored the file and answers 201 with a huge body (announced or
// without end) has the upload reported ok, and that reply's connection is
// closed rather than read on.
TEST_F(ReplyLimits, AnOversizedReplyToAPutLeavesItsStatusStanding) {
  const std::string piece = "<html>kaydedildi</html>";
  struct Case {
    const char* name;
    Override rule;
  };
  const Case cases[] = {
      {"2 MiB announced", Override{.method = "PUT", .path = "/big.txt", .status = 201,
                                   .body = std::string(2 << 20, 'x'), .times = 1}},
      {"without end", Override{.method = "PUT", .path = "/big.txt", .status = 201, .body = piece,
                               .endless = true, .times = 1}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(standin().override(k.rule));
    auto start = std::chrono::steady_clock::now();
    Result<long> put = client->PutFile(Context::background(), "big.txt", smallBody());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(put.err) << put.err.text();
    EXPECT_EQ(put.value(), 201);
    EXPECT_EQ(client->pool().idleCount(), 0u) << "the connection of an oversized reply went back to the pool";
    // The rule used up, the next put runs as usual on a fresh connection.
    Result<long> again = client->PutFile(Context::background(), "big.txt", smallBody());
    ASSERT_FALSE(again.err) << again.err.text();
    EXPECT_EQ(again.value(), 201);
    EXPECT_EQ(client->pool().idleCount(), 1u);
  }
}

// An announced length is judged before any of the body is read; up to the
// limit exactly, a reply is taken whole.
TEST_F(ReplyLimits, AnAnnouncedLengthIsJudgedAgainstTheLimit) {
  for (size_t size : {kAuditReplyLimit, kAuditReplyLimit + 1}) {
    SCOPED_TRACE(size);
    std::string list = "[" + std::string(size - 2, ' ') + "]";
    ASSERT_TRUE(standin().override(Override{.path = "/api/audit/logs", .status = 200, .body = list, .times = 1}));
    AuditResult r = client->AuditLogs(Context::background(), 0);
    if (size == kAuditReplyLimit) {
      EXPECT_FALSE(r.err) << r.err.text();
      ASSERT_TRUE(r.entries);
      EXPECT_TRUE(r.entries->empty());
    } else {
      EXPECT_EQ(r.err.text(), tooLargeSentence(client->ServerURL()));
      EXPECT_FALSE(r.entries);
    }
  }
}

// The header block has its limit too, for every call, the event stream's included.
TEST(ReplyHeaderLimit, AnEndlessHeaderIsRefused) {
  const std::function<Error(Client&)> calls[] = {
      [](Client& c) { return c.Status(Context::background()).err; },
      [](Client& c) {
        auto opened = c.OpenSSE(Context::background());
        if (!opened.err) opened.value()->close();
        return opened.err;
      },
  };
  for (const auto& call : calls) {
    const std::string headerLine = "X-Dolgu: " + std::string(1000, 'a') + "\r\n";
    ScriptedServer server({"HTTP/1.1 200 OK\r\n", ScriptedServer::After::endless, headerLine});
    ASSERT_TRUE(server.ok());
    Client c(server.baseURL(), "", "");
    c.SetToken("t", "", "");
    EXPECT_EQ(call(c).text(), tooLargeSentence(c.ServerURL()));
    EXPECT_TRUE(server.waitForClientGone(2s));
  }
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// The fault this guards against: an endless audit log once took the
// process from 13 MiB to 4 GiB in seconds. Now the peak stays near the limit.
TEST_F(ReplyLimits, AnEndlessAuditLogLeavesMemoryAlone) {
  // Warm up: libcurl loaded, a connection and its buffers made.
  ASSERT_FALSE(client->AuditLogs(Context::background(), 5).err);
  // Freed large buffers go back to the system at once, so what is resident
  // afterwards says what was kept.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ASSERT_TRUE(standin().override(Override{.path = "/api/audit/logs",
                                          .status = 200,
                                          .body = R"({"timestampEpoch":1,"action":"LOGIN","message":"giriş"},)",
                                          .endless = true,
                                          .times = 1}));
  const long before = statusKiB("VmRSS:");
  ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5") << "cannot reset the peak resident size";
  // The deadline only bounds the damage should the limit ever be lost again.
  AuditResult r = client->AuditLogs(Context::background().withTimeout(3s), 5);
  const long peak = statusKiB("VmHWM:");
  const long after = statusKiB("VmRSS:");
  EXPECT_EQ(r.err.text(), tooLargeSentence(client->ServerURL()));
  EXPECT_FALSE(r.entries);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory back, so resident sizes say
  // nothing here; the rest of the test still holds.
  (void)before, (void)peak, (void)after;
#else
  const long limitKiB = static_cast<long>(kAuditReplyLimit >> 10);
  EXPECT_LT(peak - before, 2 * limitKiB + 4096) << "peak " << peak << " KiB, before " << before << " KiB";
  EXPECT_LT(after - before, 4096) << "after " << after << " KiB, before " << before << " KiB";
#endif
}

}  // namespace
}  // namespace qf
