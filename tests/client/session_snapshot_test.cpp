// Each operation reads the session once: the server a request goes to and
// the token it carries belong together, whatever a concurrent login, a
// refused login or a logout does to the client meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/scripted_server.h"
#include "support/blackhole.h"

namespace qf {
namespace {

using test::ScriptedServer;

std::string httpReply(const std::string& json) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
         "\r\nConnection: close\r\n\r\n" + json;
}

// The panel's login to another server and back, over and over: each server
// hands out its own token, and a login switches server and token together.
// Requests made meanwhile must never carry one server's token to the other.
// Both servers answer at once and close, so that many requests meet the
// switching in little time; the requests go on for a while, or until one has
// gone wrong.
TEST(SessionSnapshot, AServersTokenNeverReachesTheOtherServer) {
  const std::string oldToken = "old-servers-token", newToken = "new-servers-token";
  ScriptedServer oldServer({httpReply(R"({"token":"old-servers-token"})")});
  ScriptedServer newServer({httpReply(R"({"token":"new-servers-token"})")});
  ASSERT_TRUE(oldServer.ok() && newServer.ok());
  Client client(oldServer.baseURL(), "", "");
  client.SetToken(oldToken, "demo", "admin");
  auto carrying = [](ScriptedServer& server, const std::string& token) {
    size_t n = 0;
    for (const auto& head : server.requestHeads())
      if (head.find(token) != std::string::npos) ++n;
    return n;
  };
  auto leaks = [&] { return carrying(newServer, oldToken) + carrying(oldServer, newToken); };

  std::atomic<bool> done{false};
  std::atomic<int> switches{0};
  std::thread panelLogins([&] {
    while (!done.load()) {
      for (ScriptedServer* to : {&newServer, &oldServer}) {
        LoginResult r = client.LoginAt(Context::background(), to->baseURL(), "demo", "demo");
        if (!r.err) ++switches;
      }
    }
  });
  // Each kind of operation: a PUT goes out with or without a token, the
  // others only with one.
  auto oneRound = [&] {
    (void)client.PutFile(Context::background(), "snapshot.txt",
                         BodySource{[](char*, size_t, std::string&) { return 0LL; }, 0, nullptr, nullptr});
    (void)client.Status(Context::background());
    (void)client.AuditLogs(Context::background(), 1);
  };
  std::thread moreRequests([&] {
    while (!done.load()) oneRound();
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int round = 1; std::chrono::steady_clock::now() < end; ++round) {
    oneRound();
    if (round % 64 == 0 && leaks() > 0) break;
  }
  done = true;
  panelLogins.join();
  moreRequests.join();

  EXPECT_EQ(leaks(), 0u);
  // The check above means something only if the server did switch, and each
  // server was sent its own token.
  EXPECT_GT(switches.load(), 2);
  EXPECT_GT(carrying(newServer, newToken), 0u);
  EXPECT_GT(carrying(oldServer, oldToken), 0u);
}

// A login's token is kept only while the client still addresses the server
// that issued it; a status reply's names only while the session asked about
// is still the one held.
TEST(SessionSnapshot, AnAnswerFromAServerNoLongerAddressedIsNotKept) {
  // While the login is under way, another login takes the client elsewhere.
  ScriptedServer otherServer({httpReply(R"({"token":"from-other","username":"yeni","role":"user"})")});
  ASSERT_TRUE(otherServer.ok());
  std::unique_ptr<Client> c;
  ScriptedServer loginServer({.reply = httpReply(R"({"token":"from-old","username":"eski","role":"admin"})"),
                              .beforeReply = [&] {
                                LoginResult moved = c->LoginAt(Context::background(), otherServer.baseURL(), "a", "b");
                                EXPECT_FALSE(moved.err) << moved.err.text();
                              }});
  ASSERT_TRUE(loginServer.ok());
  c = std::make_unique<Client>(loginServer.baseURL(), "", "");
  LoginResult r = c->Login(Context::background(), "demo", "demo");
  EXPECT_EQ(r.err.text(), "giriş sırasında sunucu adresi değişti; lütfen yeniden deneyin");
  UserInfo who = c->GetUserInfo();
  EXPECT_EQ(who.token, "from-other");
  EXPECT_EQ(who.username, "yeni");
  EXPECT_EQ(c->ServerURL(), otherServer.baseURL());

  // While the status is asked, another session takes the client's place.
  std::unique_ptr<Client> s;
  ScriptedServer statusServer({.reply = httpReply(R"({"authenticated":true,"username":"eski","role":"admin"})"),
                               .beforeReply = [&] { s->SetToken("new-session", "yeni", "user"); }});
  ASSERT_TRUE(statusServer.ok());
  s = std::make_unique<Client>(statusServer.baseURL(), "", "");
  s->SetToken("old-session", "eski", "admin");
  StatusResult st = s->Status(Context::background());
  EXPECT_FALSE(st.err) << st.err.text();
  who = s->GetUserInfo();
  EXPECT_EQ(who.token, "new-session");
  EXPECT_EQ(who.username, "yeni");
  EXPECT_EQ(who.role, "user");
}

}  // namespace
}  // namespace qf
