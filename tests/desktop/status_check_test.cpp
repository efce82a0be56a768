// checkAndNotify against the stand-in server: the tooltip for each answer,
// the log line for failures, and one check at a time.
#include <gtest/gtest.h>

#include <future>

#include "desktop/popup.h"
#include "desktop/tray.h"
#include "support/standin.h"
#include "desktop/fake_tray.h"

namespace qf {
namespace {

using namespace std::chrono_literals;

size_t statusRequests(test::StandIn& s) { return s.requestsTo("/api/auth/status").size(); }

class StatusCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.ok());
    client = std::make_shared<Client>(standin.baseURL(), "", "");
    setActiveTray(&tray);
  }
  void TearDown() override { setActiveTray(nullptr); }

  // The tooltips that reached the tray because of check().
  std::vector<std::string> tooltipsAfter(const std::function<void()>& check) {
    // Tooltips from earlier checks stay in the log, so only those from this position on belong to
    // this call.
    size_t start = tray.tooltips.all().size();
    check();
    // Queued behind the check's own tooltip: once the marker is there, so is that.
    std::string marker = "marker-" + std::to_string(++markers);
    nativeSetTooltip(marker);
    EXPECT_TRUE(tray.tooltips.waitFor(marker));
    auto all = tray.tooltips.all();
    // Cuts off the marker itself. An empty result therefore means that the check set no tooltip at
    // all.
    return std::vector<std::string>(all.begin() + start, all.end() - 1);
  }

  // Counts up across calls so that no marker repeats; waitFor would otherwise be satisfied by an
  // old one.
  int markers = 0;

  test::StandIn standin;
  std::shared_ptr<Client> client;
  test::FakeTray tray;
  // Has to run for tooltipsAfter to finish, as the marker is delivered through it. Declared last,
  // it is destroyed before the tray.
  test::MainContextThread gtkThread;
};

struct AnswerCase {
  const char* name;
  test::Override rule;  // path left empty: the stand-in answers as usual
  const char* tooltip;
};

TEST_F(StatusCheckTest, TooltipFollowsTheServersAnswer) {
  const AnswerCase cases[] = {
      {"session confirmed", {}, "Quillfen Toolbox · Bağlı (Doğrulandı)"},
      {"401", {.method = "GET", .path = "/api/auth/status", .status = 401, .body = "{\"error\":\"x\"}"},
       "Quillfen Toolbox · Kimlik doğrulanmadı"},
      {"authenticated false",
       {.method = "GET", .path = "/api/auth/status", .status = 200, .body = "{\"authenticated\":false}"},
       "Quillfen Toolbox · Kimlik doğrulanmadı"},
      {"authenticated as text",
       {.method = "GET", .path = "/api/auth/status", .status = 200, .body = "{\"authenticated\":\"true\"}"},
       "Quillfen Toolbox · Kimlik doğrulanmadı"},
      {"500 with confirmation", {.method = "GET", .path = "/api/auth/status", .status = 500,
                                 .body = "{\"authenticated\":true}"},
       "Quillfen Toolbox · Kimlik doğrulanmadı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's override before the login, so the token belongs to the state that
    // the check will meet.
    ASSERT_TRUE(standin.reset());
    client->SetToken(standin.login(), "demo", "admin");
    if (!c.rule.path.empty()) {
      ASSERT_TRUE(standin.override(c.rule));
    }
    testing::internal::CaptureStderr();
    auto tips = tooltipsAfter([&] { checkAndNotify(*client, Context::background()); });
    std::string log = testing::internal::GetCapturedStderr();
    // Exactly one tooltip per check. A 500 whose body confirms the session still counts as not
    // authenticated, and so does "true" as text in place of a boolean.
    EXPECT_EQ(tips, std::vector<std::string>{c.tooltip});
    // An answer of any status means the server was reached, so the failure line must not appear.
    EXPECT_EQ(log.find("[tray] sunucu hatası"), std::string::npos) << log;
  }
}

TEST_F(StatusCheckTest, UnreachableServerWithinTheDeadline) {
  client->SetToken(standin.login(), "demo", "admin");
  ASSERT_TRUE(standin.override({.method = "GET", .path = "/api/auth/status", .hang = true}));
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  auto tips = tooltipsAfter([&] { checkAndNotify(*client, Context::background()); });
  auto took = std::chrono::steady_clock::now() - start;
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tips, std::vector<std::string>{"Quillfen Toolbox · Sunucuya ulaşılamıyor"});
  EXPECT_NE(log.find("[tray] sunucu hatası: "), std::string::npos) << log;
  // The lower bound shows that the check really waited on the hanging server, the upper one that
  // it gave up by itself.
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 8s);

  // A stopped server: the same tooltip, at once.
  auto gone = std::make_shared<Client>("http://127.0.0.1:9", "", "");
  // Without a token no request would be tried, and the connection failure would never show.
  gone->SetToken("t", "demo", "admin");
  testing::internal::CaptureStderr();
  tips = tooltipsAfter([&] { checkAndNotify(*gone, Context::background()); });
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tips, std::vector<std::string>{"Quillfen Toolbox · Sunucuya ulaşılamıyor"});
  EXPECT_NE(log.find("[tray] sunucu hatası: http://127.0.0.1:9"), std::string::npos) << log;
}

TEST_F(StatusCheckTest, NoTokenNoRequestNoTooltip) {
  auto tips = tooltipsAfter([&] { checkAndNotify(*client, Context::background()); });
  EXPECT_TRUE(tips.empty());
  EXPECT_EQ(statusRequests(standin), 0u);
}

TEST_F(StatusCheckTest, OverlappingCheckIsDroppedNotQueued) {
  client->SetToken(standin.login(), "demo", "admin");
  // Long enough to overlap with the second check, and for one request only, so the check at the
  // end of the test is not delayed.
  ASSERT_TRUE(standin.override({.method = "GET", .path = "/api/auth/status", .delayMs = 1500, .times = 1}));
  auto tips = tooltipsAfter([&] {
    auto first = std::async(std::launch::async, [&] { checkAndNotify(*client, Context::background()); });
    // Wait until the first check's request is at the server.
    for (int i = 0; i < 500 && statusRequests(standin) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(statusRequests(standin), 1u);

    auto start = std::chrono::steady_clock::now();
    checkAndNotify(*client, Context::background());
    // Waiting for the first check would take most of its 1500 ms, so a limit of 500 ms tells a
    // dropped check from a queued one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the second check must not wait";
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first one still runs";
    // Must finish before the lambda returns: the marker is sent right after it, and a tooltip set
    // later than the marker would be missed.
    first.get();
  });
  EXPECT_EQ(tips, std::vector<std::string>{"Quillfen Toolbox · Bağlı (Doğrulandı)"});
  EXPECT_EQ(statusRequests(standin), 1u);

  // Admission is free again afterwards.
  checkAndNotify(*client, Context::background());
  // One request from the first check and one from this last; the dropped check sent none.
  EXPECT_EQ(statusRequests(standin), 2u);
}

TEST_F(StatusCheckTest, CancelledTrayContextEndsACheck) {
  client->SetToken(standin.login(), "demo", "admin");
  ASSERT_TRUE(standin.override({.method = "GET", .path = "/api/auth/status", .hang = true}));
  Context trayCtx = Context::background().withCancel();
  auto check = std::async(std::launch::async, [&] { checkAndNotify(*client, trayCtx); });
  // Cancelling before the request is at the server would not test a check that is under way. Gives
  // up after about 5 s.
  for (int i = 0; i < 500 && statusRequests(standin) == 0; ++i) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  trayCtx.cancel();
  // The server never answers, so an end within 2 s can only come from the cancelled context; the
  // hanging test above needs at least 3.9 s.
  EXPECT_EQ(check.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace qf
