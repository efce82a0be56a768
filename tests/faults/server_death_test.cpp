// The server killed outright (SIGKILL) while the Toolbox is in the middle of
// talking to it: an upload and a live event stream. The panel's answers must
// still come, say what went wrong, and leave no thread behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "faults/toolbox_process.h"
#include "http/raw_client.h"
#include "support/http_stream.h"
#include "support/standin.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using qf::http::test::eventually;

class ServerDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    toolbox = std::make_unique<Toolbox>(ToolboxOptions{server.baseURL()});
    ASSERT_TRUE(toolbox->ok());
    auto r = toolbox->login(server.user(), server.password());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json().value("ok", false), true) << r.body;
  }

  void TearDown() override {
    toolbox.reset();
    std::error_code ignored;
    if (!files_.empty()) std::filesystem::remove_all(files_, ignored);
  }

  // A local file of `size` bytes (sparse: reading it costs no disk).
  std::string localFile(const std::string& name, std::uintmax_t size) {
    if (files_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "qf-faults-files-XXXXXX").string();
      EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
      files_ = pattern;
    }
    std::string path = files_ + "/" + name;
    std::ofstream(path).put('x');
    std::filesystem::resize_file(path, size);
    return path;
  }

  bool killServer() {
    if (!server.process().signal(SIGKILL)) return false;
    return server.process().wait(5s).has_value();
  }

  std::string refusedSentence() const {
    return server.baseURL() + ": Sunucuya bağlanılamadı (Bağlantı reddedildi). Sunucunun açık olduğundan emin olun.";
  }

  // Threads of the Toolbox once they have settled (two equal readings in a row).
  int settledThreads() {
    auto f = settledFootprintOf(toolbox->pid(), 100ms);
    return f ? f->threads : -1;
  }

  StandIn server;
  std::unique_ptr<Toolbox> toolbox;

 private:
  std::string files_;
};

TEST_F(ServerDeath, KilledDuringALocalUploadEveryFileGetsAFailedResult) {
  std::string big = localFile("big.bin", 256ull << 20);
  std::string small = localFile("small.txt", 10);
  // Slow enough that the transfer is certainly still running when the server dies.
  ASSERT_TRUE(server.slowPut(1 << 20));

  auto started = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [&] {
    return toolbox->callJson("/api/upload-local", {{"paths", {big, small}}, {"targetPath", "in"}}, 30s);
  });
  bool putSeen = eventually(
      [&] {
        for (const auto& r : server.requests())
          if (r.value("method", "") == "PUT" && r.value("bodySize", 0) > 0) return true;
        return false;
      },
      6s);
  ASSERT_TRUE(putSeen) << "the upload never reached the server";
  ASSERT_TRUE(killServer());

  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "the upload's answer never came";
  HttpResponse r = answer.get();
  // Well inside the 8 s limit of one transfer: the failure is seen, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
  ASSERT_EQ(r.status, 200) << r.body << r.error.text();
  auto body = r.json();
  EXPECT_EQ(body.value("ok", true), false) << r.body;
  EXPECT_EQ(body.value("partial", true), false) << r.body;
  EXPECT_EQ(body.value("count", -1), 0) << r.body;
  ASSERT_TRUE(body["results"].is_array()) << r.body;
  ASSERT_EQ(body["results"].size(), 2u) << r.body;

  const auto& cut = body["results"][0];
  EXPECT_EQ(cut.value("name", ""), "big.bin");
  EXPECT_EQ(cut.value("ok", true), false);
  std::string why = cut.value("error", "");
  EXPECT_FALSE(why.empty()) << r.body;
  EXPECT_EQ(why.find("Zaman aşımı"), std::string::npos) << "a broken connection is not a time-out: " << why;

  // The next file is still attempted, and fails with a reason of its own:
  // the server is gone, not a kept-alive connection that broke under it.
  const auto& next = body["results"][1];
  EXPECT_EQ(next.value("name", ""), "small.txt");
  EXPECT_EQ(next.value("ok", true), false);
  EXPECT_EQ(next.value("error", ""), refusedSentence()) << r.body;

  // The panel goes on answering, and says why the server cannot be reached.
  HttpResponse status = toolbox->call("GET", "/api/status", "", {}, 5s);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json().value("error", ""), refusedSentence()) << status.body;
}

TEST_F(ServerDeath, KilledDuringAnEventStreamThePanelAnswerEndsAndNoSubscriptionThreadStays) {
  const std::string sse = toolbox->url("/api/sse?token=" + toolbox->key());
  {
    // One subscription first, so threads started once for good are in the baseline.
    HttpStream warm(sse);
    ASSERT_EQ(warm.waitForStatus(5s), 200);
    ASSERT_TRUE(server.waitForOpenStreams(1));
    warm.close();
    ASSERT_TRUE(server.waitForOpenStreams(0));
  }
  int baseline = settledThreads();
  ASSERT_GT(baseline, 0);

  auto stream = std::make_unique<HttpStream>(sse);
  ASSERT_EQ(stream->waitForStatus(5s), 200);
  ASSERT_TRUE(server.waitForOpenStreams(1));
  ASSERT_TRUE(server.pushEvent({{"type", "upload"}, {"n", 1}}));
  ASSERT_TRUE(stream->waitForText("\"type\":\"upload\"}\n\n", 5s)) << stream->body();
  EXPECT_GT(toolbox->footprint()->threads, baseline);

  ASSERT_TRUE(killServer());
  EXPECT_TRUE(stream->waitForEnd(5s)) << "the panel's event stream did not end";
  EXPECT_FALSE(stream->error()) << stream->error().text();
  // Hanging up ends the panel connection's own thread too.
  stream.reset();

  int threads = -1;
  EXPECT_TRUE(eventually([&] { return (threads = toolbox->footprint()->threads) <= baseline; }, 5s))
      << threads << " threads, " << baseline << " before the subscription";

  // A new subscription is refused at once with the reason.
  HttpResponse again = toolbox->call("GET", "/api/sse", "", {}, 5s);
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.json().value("error", ""), refusedSentence()) << again.body;
}

}  // namespace
}  // namespace qf::test
