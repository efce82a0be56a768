// Servers that take the connection and then say nothing: every panel call
// that waits for them ends with the client's time-limit sentence after the
// 8 s limit of one exchange, and the panel answers everything else meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "faults/toolbox_process.h"
#include "panel/form_body.h"
#include "support/blackhole.h"
#include "support/standin.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string timeoutSentence(const std::string& base) {
  return base + ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin.";
}

// A panel call on a task of its own, timed from its start to its answer.
struct TimedCall {
  std::future<HttpResponse> answer;
  Clock::time_point started = Clock::now();
  Clock::duration took{};

  template <class F>
  explicit TimedCall(F call) {
    answer = std::async(std::launch::async, [this, call] {
      HttpResponse r = call();
      took = Clock::now() - started;
      return r;
    });
  }
};

TEST(SilentServer, EveryWaitingCallEndsWithTheTimeLimitSentenceWhileThePanelStaysResponsive) {
  StandIn server;
  ASSERT_TRUE(server.ok());
  BlackholeListener silent;
  ASSERT_TRUE(silent.ok());

  // One Toolbox holds a session with a server that stops answering; the
  // other, logged out, tries to log in to a listener that never answers.
  Toolbox session(ToolboxOptions{server.baseURL()});
  Toolbox loggedOut(ToolboxOptions{server.baseURL()});
  ASSERT_TRUE(session.ok() && loggedOut.ok());
  ASSERT_EQ(session.login(server.user(), server.password()).json().value("ok", false), true);

  std::string dir = (std::filesystem::temp_directory_path() / "qf-faults-silent-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string local = dir + "/note.txt";
  std::ofstream(local) << "merhaba";

  ASSERT_TRUE(server.override({.path = "*", .hang = true}));
  const std::string form = formTextPart("path", "in") + formFilePart("file", "a.txt", "abc") + formEnd();

  TimedCall login([&] { return loggedOut.login("u", "p", silent.baseURL()); });
  TimedCall status([&] { return session.call("GET", "/api/status", "", {}, 30s); });
  TimedCall logs([&] { return session.call("GET", "/api/logs", "", {}, 30s); });
  TimedCall uploadLocal([&] { return session.callJson("/api/upload-local", {{"paths", {local}}}, 30s); });
  TimedCall uploadForm([&] { return session.call("POST", "/api/upload", form, {{"Content-Type", kFormType}}, 30s); });

  // Meanwhile the panels answer whatever does not need the server, promptly.
  int probes = 0, prompt = 0;
  while (status.answer.wait_for(300ms) != std::future_status::ready && probes < 60) {
    for (Toolbox* t : {&session, &loggedOut}) {
      ++probes;
      HttpResponse r = t->call("GET", "/api/native-drop", "", {}, 2s);
      HttpResponse page = httpGet(t->url("/"), {}, 2s);
      if (r.status == 200 && page.status == 200) ++prompt;
    }
  }
  EXPECT_GE(probes, 10);
  EXPECT_EQ(prompt, probes) << "the panel stalled while calls waited for the server";

  auto done = [](TimedCall& c) { return c.answer.wait_for(20s) == std::future_status::ready; };
  ASSERT_TRUE(done(login) && done(status) && done(logs) && done(uploadLocal) && done(uploadForm))
      << "a call outlived every limit";
  for (TimedCall* c : {&login, &status, &logs, &uploadLocal, &uploadForm}) {
    // The 8 s limit of one exchange, not earlier and not much later.
    EXPECT_GE(c->took, 7500ms);
    EXPECT_LT(c->took, 14s);
  }

  HttpResponse r = login.answer.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), nlohmann::json({{"ok", false}, {"error", timeoutSentence(silent.baseURL())}})) << r.body;
  EXPECT_GE(silent.acceptedCount(), 1);

  r = status.answer.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().value("error", ""), timeoutSentence(server.baseURL())) << r.body;
  EXPECT_EQ(r.json().value("authenticated", false), true) << r.body;
  EXPECT_EQ(r.json().value("server", ""), server.baseURL()) << r.body;

  r = logs.answer.get();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json(), nlohmann::json({{"error", timeoutSentence(server.baseURL())}})) << r.body;

  r = uploadLocal.answer.get();
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.json()["results"].size(), 1u) << r.body;
  EXPECT_EQ(r.json().value("ok", true), false) << r.body;
  EXPECT_EQ(r.json()["results"][0].value("error", ""), timeoutSentence(server.baseURL())) << r.body;

  r = uploadForm.answer.get();
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.json()["results"].size(), 1u) << r.body;
  EXPECT_EQ(r.json().value("count", -1), 0) << r.body;
  EXPECT_EQ(r.json()["results"][0].value("ok", true), false) << r.body;

  // The failed login to the silent server left the logged-out panel on its old server.
  EXPECT_EQ(loggedOut.call("GET", "/api/status").json().value("server", ""), server.baseURL());

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace qf::test
