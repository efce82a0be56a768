#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "drive/fake_programs.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBin;
using fakes::ScopedEnv;
using fakes::TempDir;
using fakes::readFile;
using fakes::waitUntil;
using fakes::writeFile;
using fakes::zombieChildren;

std::vector<std::string> sh(const std::string& code) { return {"/bin/sh", "-c", code}; }

TEST(FindProgram, LooksOnPathOnly) {
  TempDir tmp;
  FakeBin bin(tmp.path() / "bin");
  bin.add("qf-tool", 0);
  writeFile(bin.dir() / "qf-not-executable", "#!/bin/sh\n", 0644);
  ScopedEnv path("PATH", bin.dir().string() + ":/usr/bin:/bin");

  EXPECT_EQ(findProgram("qf-tool"), (bin.dir() / "qf-tool").string());
  EXPECT_EQ(findProgram("qf-not-executable"), "");
  EXPECT_EQ(findProgram("qf-no-such-program"), "");
  EXPECT_EQ(findProgram(""), "");
  EXPECT_NE(findProgram("sh"), "");
}

TEST(RunAndWait, ReportsExitStatusAndStartFailures) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {sh("exit 0"), ""},
      {sh("exit 3"), "exit status 3"},
      {sh("exit 255"), "exit status 255"},
      {sh("kill -TERM $$"), std::string("signal: ") + strsignal(SIGTERM)},
  };
  for (const auto& c : cases) {
    Error err = runAndWait(c.argv);
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.argv.back();
    EXPECT_EQ(err.text(), c.error) << c.argv.back();
  }

  Error missing = runAndWait({"qf-no-such-program"});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.text().find("qf-no-such-program"), std::string::npos) << missing.text();
  EXPECT_TRUE(runAndWait({}));
}

TEST(RunAndWait, CombinesOutputInOrder) {
  std::string out = "stale";
  Error err = runAndWait(sh("echo out1; echo err1 >&2; printf 'out2'; exit 4"), {}, &out);
  EXPECT_EQ(err.text(), "exit status 4");
  EXPECT_EQ(out, "out1\nerr1\nout2");

  // Without a place for it, output is thrown away and the child is not disturbed.
  EXPECT_FALSE(runAndWait(sh("echo dropped; echo dropped >&2")));

  out = "stale";
  EXPECT_FALSE(runAndWait(sh("true"), {}, &out));
  EXPECT_EQ(out, "");
}

TEST(RunAndWait, AddsAndOverridesEnvironmentForTheChildOnly) {
  ScopedEnv inherited("QF_INHERITED", "from-parent");
  ScopedEnv overridden("QF_OVERRIDDEN", "old");
  std::string out;
  Error err = runAndWait(sh("printf '%s|%s|%s' \"$QF_INHERITED\" \"$QF_OVERRIDDEN\" \"$QF_ADDED\""),
                         {{"QF_OVERRIDDEN", "new"}, {"QF_ADDED", "a=b,c"}}, &out);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out, "from-parent|new|a=b,c");
  EXPECT_STREQ(std::getenv("QF_OVERRIDDEN"), "old");
  EXPECT_EQ(std::getenv("QF_ADDED"), nullptr);
}

TEST(RunAndWait, StandardInputIsNull) {
  std::string out;
  ASSERT_FALSE(runAndWait(sh("readlink /proc/self/fd/0; cat"), {}, &out));
  EXPECT_EQ(out, "/dev/null\n");
}

// A daemonising program leaves a background process that still holds the
// output; the caller must return when the foreground process exits.
TEST(RunAndWait, DoesNotWaitForBackgroundProcessHoldingOutput) {
  TempDir tmp;
  auto pidFile = tmp.path() / "bg.pid";
  std::string out;
  auto start = std::chrono::steady_clock::now();
  Error err = runAndWait(sh("sleep 30 & echo $! > '" + pidFile.string() + "'; echo started"), {}, &out);
  auto took = std::chrono::steady_clock::now() - start;
  pid_t bg = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
  if (bg > 0) ::kill(bg, SIGKILL);

  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out, "started\n");
  EXPECT_GT(bg, 0);
  EXPECT_LT(took, 20s);  // a hang would last the 30 s of the background sleep
}

// Lists the descriptors the child shell holds into a file.
std::string listFdsCommand(const std::filesystem::path& out) {
  return "for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done > '" + out.string() + "'";
}

bool listsFd(const std::string& listing, int fd) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);)
    if (line == std::to_string(fd)) return true;
  return false;
}

TEST(Spawn, ChildrenInheritNoOtherDescriptors) {
  TempDir tmp;
  // Deliberately without close-on-exec: only the spawner may keep it from children.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  int fd = ::fcntl(leaky, F_DUPFD, 77);
  ::close(leaky);
  ASSERT_GE(fd, 77);

  auto waited = tmp.path() / "waited.txt";
  ASSERT_FALSE(runAndWait(sh(listFdsCommand(waited)), {}, nullptr));
  auto detached = tmp.path() / "detached.txt";
  ASSERT_FALSE(spawnDetached(sh(listFdsCommand(detached) + "; touch '" + detached.string() + ".done'")));
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(detached.string() + ".done"); }));
  ::close(fd);

  for (const auto& listing : {readFile(waited), readFile(detached)}) {
    EXPECT_TRUE(listsFd(listing, 0) && listsFd(listing, 1) && listsFd(listing, 2)) << listing;
    EXPECT_FALSE(listsFd(listing, fd)) << listing;
  }
}

TEST(SpawnDetached, ReturnsAtOnceAndLeavesNoZombie) {
  TempDir tmp;
  auto dir = tmp.path().string();
  // The program reports its parent, then holds on until released.
  std::string script = "echo $PPID > '" + dir + "/ppid'; i=0; while [ ! -e '" + dir + "/release' ] && [ $i -lt 500 ]; do "
                       "sleep 0.02; i=$((i+1)); done; touch '" + dir + "/done'";
  ASSERT_FALSE(spawnDetached(sh(script)));
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir + "/ppid"); }));
  EXPECT_FALSE(std::filesystem::exists(dir + "/done")) << "spawnDetached waited for the program";
  writeFile(dir + "/release", "");
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir + "/done"); }));

  EXPECT_NE(std::atoi(readFile(dir + "/ppid").c_str()), ::getpid()) << "the program is our own child";
  // Give the finished program time to become a zombie, were it ours.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(zombieChildren().empty());
}

TEST(SpawnDetached, ReportsProgramsThatCannotStart) {
  TempDir tmp;
  FakeBin bin(tmp.path() / "bin");
  writeFile(bin.dir() / "qf-bad-interpreter", "#!/nonexistent/interpreter\n", 0755);
  ScopedEnv path("PATH", bin.dir().string());

  EXPECT_TRUE(spawnDetached({"qf-no-such-program"}));
  EXPECT_TRUE(spawnDetached({"qf-bad-interpreter"}));
  EXPECT_TRUE(runAndWait({"qf-bad-interpreter"}));
  EXPECT_TRUE(spawnDetached({}));
  EXPECT_TRUE(zombieChildren().empty());
}

}  // namespace
}  // namespace qf
