// How the real binary ends on SIGTERM: event streams do not hold the panel's
// shutdown, and a handler stuck where nothing can interrupt it (a read from a
// FUSE mount whose daemon hangs) does not keep the process past its limit.
// And near the descriptor limit, with many event streams open, new streams
// are refused in JSON while the page and the session check keep answering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "faults/toolbox_process.h"
#include "support/http_stream.h"
#include "support/standin.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// How long the Toolbox takes to end after SIGTERM, and how it ended.
struct Ending {
  long long ms = -1;
  std::optional<ExitStatus> status;
};

Ending terminate(Toolbox& toolbox) {
  auto start = Clock::now();
  toolbox.process().signal(SIGTERM);
  Ending e;
  e.status = toolbox.process().wait(10s);
  e.ms = msSince(start);
  return e;
}

TEST(ExitLimit, OpenEventStreamsDoNotHoldTheShutdown) {
  StandIn server;
  ASSERT_TRUE(server.ok());
  Toolbox toolbox(ToolboxOptions{.serverURL = server.baseURL()});
  ASSERT_TRUE(toolbox.ok());
  ASSERT_EQ(toolbox.login(server.user(), server.password()).json().value("ok", false), true);
  std::vector<std::unique_ptr<HttpStream>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<HttpStream>(toolbox.url("/api/sse?token=" + toolbox.key())));
    ASSERT_EQ(streams.back()->waitForStatus(5s), 200);
  }
  Ending e = terminate(toolbox);
  ASSERT_TRUE(e.status) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(e.status->exited);
  EXPECT_EQ(e.status->code, 0);
  // The streams end with the shutdown, not with its 3 s grace.
  EXPECT_LT(e.ms, 2000);
  for (auto& s : streams) EXPECT_TRUE(s->waitForEnd(1s));
  std::cout << "[ figures  ] ended " << e.ms << " ms after SIGTERM with 3 event streams open\n";
}

// A FUSE mount whose daemon is stopped: every new lookup under it waits for
// ever in the kernel.
class HungMount {
 public:
  HungMount() {
    char base[] = "/tmp/qf-hung-XXXXXX";
    if (!::mkdtemp(base)) return;
    base_ = base;
    std::filesystem::create_directories(base_ + "/src");
    std::filesystem::create_directories(base_ + "/mnt");
    std::ofstream(base_ + "/src/seen.txt") << "x";
    if (rclone_.start("rclone", {"mount", base_ + "/src", mnt(), "--config", "/dev/null"})) return;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      struct stat st;
      if (::stat((mnt() + "/seen.txt").c_str(), &st) == 0) {
        mounted_ = ::kill(rclone_.pid(), SIGSTOP) == 0;
        return;
      }
    }
  }
  ~HungMount() {
    if (rclone_.pid() > 0) ::kill(rclone_.pid(), SIGCONT);
    Subprocess unmount;
    if (!unmount.start("fusermount3", {"-u", "-z", mnt()})) unmount.wait(5s);
    rclone_.stop();
    std::error_code ignored;
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
  }
  bool mounted() const { return mounted_; }
  std::string mnt() const { return base_ + "/mnt"; }

 private:
  std::string base_;
  Subprocess rclone_;
  bool mounted_ = false;
};

TEST(ExitLimit, AHandlerStuckOnAHungMountDoesNotKeepTheProcess) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  StandIn server;
  ASSERT_TRUE(server.ok());
  Toolbox toolbox(ToolboxOptions{.serverURL = server.baseURL()});
  ASSERT_TRUE(toolbox.ok());
  ASSERT_EQ(toolbox.login(server.user(), server.password()).json().value("ok", false), true);
  HungMount mount;
  ASSERT_TRUE(mount.mounted()) << "rclone did not mount";

  // Its answer never comes: the handler waits in the kernel for the file.
  std::thread upload([&] {
    toolbox.callJson("/api/upload-local", nlohmann::json{{"paths", {mount.mnt() + "/never.txt"}}}, 15s);
  });
  std::this_thread::sleep_for(500ms);
  Ending e = terminate(toolbox);
  upload.join();
  ASSERT_TRUE(e.status) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(e.status->exited) << "killed by signal " << e.status->signal;
  EXPECT_LT(e.ms, 3500);
  EXPECT_NE(toolbox.process().stderrText().find("Kapanış süresi doldu"), std::string::npos)
      << toolbox.process().stderrText().substr(0, 2000);
  std::cout << "[ figures  ] ended " << e.ms << " ms after SIGTERM with a handler stuck on a hung mount\n";
}

TEST(DescriptorLimit, NewStreamsAreRefusedWhileThePageAndTheCheckStillAnswer) {
  constexpr int kStreams = 300;
  if (raiseOwnFdLimit(2 * kStreams + 200) < 2 * kStreams + 200) GTEST_SKIP() << "too few descriptors";
  StandIn server;
  ASSERT_TRUE(server.ok());
  Toolbox toolbox(ToolboxOptions{.serverURL = server.baseURL(), .softFdLimit = 1024});
  ASSERT_TRUE(toolbox.ok());
  ASSERT_EQ(toolbox.login(server.user(), server.password()).json().value("ok", false), true);

  std::vector<std::unique_ptr<HttpStream>> streams;
  int open = 0, refused = 0;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<HttpStream>(toolbox.url("/api/sse?token=" + toolbox.key())));
    long status = streams.back()->waitForStatus(10s);
    open += status == 200;
    if (status == 503) {
      ++refused;
      EXPECT_TRUE(streams.back()->waitForEnd(5s));
      EXPECT_NE(streams.back()->body().find("\"error\""), std::string::npos) << streams.back()->body();
    } else {
      EXPECT_EQ(status, 200) << "stream " << i << ": " << streams.back()->body();
    }
  }
  EXPECT_GT(refused, 0) << "all " << kStreams << " streams were let in";
  EXPECT_EQ(toolbox.call("GET", "/").status, 200);
  HttpResponse check = toolbox.call("GET", "/api/check");
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json().value("authenticated", false), true) << check.body;
  EXPECT_EQ(toolbox.process().stderrText().find("Too many open files"), std::string::npos);
  std::cout << "[ figures  ] at a 1024-descriptor limit: " << open << " streams open, " << refused
            << " refused; the page and the check answered\n";
}

}  // namespace
}  // namespace qf::test
