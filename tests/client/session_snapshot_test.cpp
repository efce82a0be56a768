// Each operation reads the session once: the server a request goes to and
// the token it carries belong together, whatever a concurrent login, a
// refused login or a logout does to the client meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// The panel's login to another server, refused, over and over: the old
// server's token is held back while the new server is addressed and handed
// back with the old server. Requests made meanwhile must never take the new
// server's address together with the old server's token. Both servers answer
// at once and close, so that many requests meet the switching in little time;
// the requests go on for a while, or until one has gone wrong.
TEST(SessionSnapshot, TheOldServersTokenNeverReachesTheNewServer) {
  const std::string oldToken = "old-servers-token";
  ScriptedServer oldServer({httpReply("")}), newServer({httpReply("")});
  ASSERT_TRUE(oldServer.ok() && newServer.ok());
  Client client(oldServer.baseURL(), "", "");
  client.SetToken(oldToken, "demo", "admin");
  auto leaks = [&] {
    size_t n = 0;
    for (const auto& head : newServer.requestHeads())
      if (head.find(oldToken) != std::string::npos) ++n;
    return n;
  };

  std::atomic<bool> done{false};
  std::thread panelLogins([&] {
    while (!done.load()) {
      std::string held = client.GetUserInfo().token;
      client.SetToken("", "", "");
      client.SetBaseURL(newServer.baseURL());
      // (the login to the new server, refused)
      client.SetBaseURL(oldServer.baseURL());
      client.SetToken(held, "", "");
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

  const size_t reached = newServer.requestHeads().size();
  EXPECT_EQ(leaks(), 0u) << "of " << reached << " requests that reached the new server";
  // The check above means something only if requests did go to the new server.
  EXPECT_GT(reached, 0u);
}

// A login's token is kept only while the client still addresses the server
// that issued it; a status reply's names only while the session asked about
// is still the one held.
TEST(SessionSnapshot, AnAnswerFromAServerNoLongerAddressedIsNotKept) {
  const std::string otherServer = "http://127.0.0.1:" + std::to_string(test::closedPort());

  // While the login is under way, the client is pointed elsewhere.
  Client c(otherServer, "", "");
  ScriptedServer loginServer({.reply = httpReply(R"({"token":"from-old","username":"eski","role":"admin"})"),
                              .beforeReply = [&] { c.SetBaseURL(otherServer); }});
  ASSERT_TRUE(loginServer.ok());
  c.SetBaseURL(loginServer.baseURL());
  LoginResult r = c.Login(Context::background(), "demo", "demo");
  EXPECT_EQ(r.err.text(), "giriş sırasında sunucu adresi değişti; lütfen yeniden deneyin");
  UserInfo who = c.GetUserInfo();
  EXPECT_EQ(who.token, "");
  EXPECT_EQ(who.username, "");
  EXPECT_EQ(c.ServerURL(), otherServer);

  // While the status is asked, another session takes the client's place.
  Client s(otherServer, "", "");
  ScriptedServer statusServer({.reply = httpReply(R"({"authenticated":true,"username":"eski","role":"admin"})"),
                               .beforeReply = [&] { s.SetToken("new-session", "yeni", "user"); }});
  ASSERT_TRUE(statusServer.ok());
  s.SetBaseURL(statusServer.baseURL());
  s.SetToken("old-session", "eski", "admin");
  StatusResult st = s.Status(Context::background());
  EXPECT_FALSE(st.err) << st.err.text();
  who = s.GetUserInfo();
  EXPECT_EQ(who.token, "new-session");
  EXPECT_EQ(who.username, "yeni");
  EXPECT_EQ(who.role, "user");
}

}  // namespace
}  // namespace qf
