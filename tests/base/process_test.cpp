/*
 * Runs real shell scripts through the process helpers and compares the returned errors, reports
 * and scratch files with what is expected. Programs start in two ways: runAndWait blocks and can
 * fill a RunReport, while startInBackground returns a child that is then passed to waitForEnd and
 * endWatch. Rules that hold for both, on environment and descriptors, are tried through both and
 * checked in one loop over the two results. The scripts need /bin/sh and Linux's /proc.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "drive/fake_programs.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sh(const std::string& code) { return {"/bin/sh", "-c", code}; }

TEST(FindProgram, LooksOnPathOnly) {
  ScratchDir tmp;
  FakeBin bin(tmp.path() / "bin");
  bin.add("qf-tool", 0);
  // Mode 0644 has no execute bit, so being on PATH under the right name is not enough to be found.
  writeFile(bin.dir() / "qf-not-executable", "#!/bin/sh\n", 0644);
  // The scratch folder comes first, and the system folders stay so that "sh" can still be found
  // below.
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
  // In the last case the shell signals itself. Its text is built with strsignal because the
  // wording belongs to the C library.
  const Case cases[] = {
      {sh("exit 0"), ""},
      {sh("exit 3"), "exit status 3"},
      {sh("exit 255"), "exit status 255"},
      {sh("kill -TERM $$"), std::string("signal: ") + strsignal(SIGTERM)},
  };
  for (const auto& c : cases) {
    Error err = runAndWait(Context::background(), c.argv);
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.argv.back();
    EXPECT_EQ(err.text(), c.error) << c.argv.back();
  }

  Error missing = runAndWait(Context::background(), {"qf-no-such-program"});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.text().find("qf-no-such-program"), std::string::npos) << missing.text();
  // An empty argument list has no program to name and must come back as an error.
  EXPECT_TRUE(runAndWait(Context::background(), std::vector<std::string>{}));
}

TEST(RunAndWait, CombinesOutputInOrder) {
  // The report starts with values opposite to those expected, so the checks below fail if
  // runAndWait leaves a field untouched.
  RunReport run{false, true, "stale"};
  // The lines alternate between the two streams, so the expected text holds only if both are
  // gathered in the order they were written.
  Error err = runAndWait(Context::background(), sh("echo out1; echo err1 >&2; printf 'out2'; exit 4"), {}, &run);
  EXPECT_EQ(err.text(), "exit status 4");
  EXPECT_EQ(run.output, "out1\nerr1\nout2");
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.killed);

  // Without a place for it, output is thrown away and the child is not disturbed.
  EXPECT_FALSE(runAndWait(Context::background(), sh("echo dropped; echo dropped >&2")));

  run = RunReport{true, true, "stale"};
  EXPECT_FALSE(runAndWait(Context::background(), sh("true"), {}, &run));
  EXPECT_EQ(run.output, "");

  // Here "started" begins as true: a program that cannot be found must reset it and clear the old
  // output.
  run = RunReport{true, true, "stale"};
  EXPECT_TRUE(runAndWait(Context::background(), {"qf-no-such-program"}, {}, &run));
  EXPECT_FALSE(run.started);
  EXPECT_EQ(run.output, "");
}

TEST(RunAndWait, AddsAndOverridesEnvironmentForTheChildOnly) {
  ScopedEnv inherited("QF_INHERITED", "from-parent");
  ScopedEnv overridden("QF_OVERRIDDEN", "old");
  RunReport run;
  // The three fields show an inherited value, a replaced one and an added one. The added value
  // holds "=" and "," to prove that it arrives whole.
  Error err = runAndWait(Context::background(), sh("printf '%s|%s|%s' \"$QF_INHERITED\" \"$QF_OVERRIDDEN\" \"$QF_ADDED\""),
                         {{"QF_OVERRIDDEN", "new"}, {"QF_ADDED", "a=b,c"}}, &run);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(run.output, "from-parent|new|a=b,c");
  EXPECT_STREQ(std::getenv("QF_OVERRIDDEN"), "old");
  EXPECT_EQ(std::getenv("QF_ADDED"), nullptr);
}

TEST(RunAndWait, StandardInputIsNull) {
  RunReport run;
  // readlink prints what descriptor 0 points to, and cat then copies the input. On /dev/null cat
  // ends at once and adds nothing; on an inherited terminal it would wait for typing.
  ASSERT_FALSE(runAndWait(Context::background(), sh("readlink /proc/self/fd/0; cat"), {}, &run));
  EXPECT_EQ(run.output, "/dev/null\n");
}

// However the caller's context ends, its deadline or a cancel from another
// thread (a quit), the child and what it started are killed and reaped.
TEST(RunAndWait, AnEndedContextKillsTheChildAndWhatItStarted) {
  struct Case {
    const char* name;
    bool cancel;  // else the deadline ends it
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"deadline", false, ErrorKind::Timeout, "killed: operation timed out"},
      {"cancel", true, ErrorKind::Canceled, "killed: operation canceled"},
  };
  for (const Case& c : cases) {
    ScratchDir tmp;
    auto pids = tmp.path() / "pids";
    // A program that hangs in a child of its own, as a stuck helper would.
    std::string hang = "sleep 30 & echo \"$$ $!\" > '" + pids.string() + "'; echo waiting; wait";
    Context ctx = c.cancel ? Context::background().withCancel() : Context::background().withTimeout(300ms);
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([ctx] {
        // The delay leaves the shell time to write both process ids and "waiting" before it is
        // killed; the checks below need all three.
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
      });
    RunReport run;
    auto start = std::chrono::steady_clock::now();
    Error err = runAndWait(ctx, sh(hang), {}, &run);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the ASSERT lines, which return early on failure: destroying a thread that is
    // still joinable would terminate the whole test program.
    if (canceller.joinable()) canceller.join();

    EXPECT_EQ(err.text(), c.text) << c.name;
    EXPECT_EQ(err.kind(), c.kind) << c.name;
    EXPECT_TRUE(run.started) << c.name;
    EXPECT_TRUE(run.killed) << c.name;
    EXPECT_EQ(run.output, "waiting\n") << c.name;
    // The context's 300 ms begin before the clock is read, so the measured time may fall slightly
    // short of them; 290 ms leaves room for that.
    EXPECT_GE(took, 290ms) << c.name;
    // Well under the 30 s of the sleep, so a call that waited for the grandchild would fail here.
    EXPECT_LT(took, 5s) << c.name;

    pid_t shell = 0, sleeper = 0;
    std::istringstream(readFile(pids)) >> shell >> sleeper;
    ASSERT_GT(shell, 0) << c.name;
    ASSERT_GT(sleeper, 0) << c.name;
    // The shell is a direct child, so it must be gone by the time runAndWait returns; no grace
    // period is given, unlike for the sleep.
    EXPECT_FALSE(processRunning(shell)) << c.name;
    // The sleep belongs to init now, which reaps it in its own time.
    EXPECT_TRUE(waitUntil([&] { return !processRunning(sleeper); }, 5s)) << c.name << ": the grandchild outlived it";
    EXPECT_TRUE(zombieChildren().empty()) << c.name;
  }
}

TEST(RunAndWait, AContextEndedAlreadyStartsNothing) {
  ScratchDir tmp;
  // The script would create this file, so its absence proves that nothing ran, independently of
  // what the report says.
  auto mark = tmp.path() / "ran";
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  RunReport run;
  Error err = runAndWait(ctx, sh("touch '" + mark.string() + "'"), {}, &run);
  EXPECT_EQ(err.kind(), ErrorKind::Canceled) << err.text();
  EXPECT_FALSE(run.started);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(RunAndWait, WithinTheDeadlineTheOutcomeIsTheProgramsOwn) {
  const std::pair<std::string, std::string> cases[] = {{"exit 0", ""}, {"echo no >&2; exit 2", "exit status 2"}};
  for (const auto& [code, error] : cases) {
    RunReport run;
    auto start = std::chrono::steady_clock::now();
    Error err = runAndWait(Context::background().withTimeout(20s), sh(code), {}, &run);
    // A call that sat out its 20 s deadline after the program had ended would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << code;
    EXPECT_EQ(err.text(), error) << code;
    EXPECT_FALSE(run.killed) << code;
  }
}

// A daemonising program leaves a background process that still holds the
// output; the caller must return when the foreground process exits.
TEST(RunAndWait, DoesNotWaitForBackgroundProcessHoldingOutput) {
  ScratchDir tmp;
  auto pidFile = tmp.path() / "bg.pid";
  RunReport run;
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's output, so a reader that waited for end of file
  // would stay blocked until the sleep ended.
  Error err = runAndWait(Context::background(), sh("sleep 30 & echo $! > '" + pidFile.string() + "'; echo started"), {}, &run);
  auto took = std::chrono::steady_clock::now() - start;
  pid_t bg = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
  // The guard matters: atoi gives 0 for an empty file, and kill with 0 would signal the test's own
  // process group. The kill comes before the ASSERT so that a failure leaves no sleep behind.
  if (bg > 0) ::kill(bg, SIGKILL);

  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(run.output, "started\n");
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

// The NUL-separated environment a child wrote out, as name -> value.
std::map<std::string, std::string> envFile(const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream in(readFile(file));
  for (std::string entry; std::getline(in, entry, '\0');) {
    // Only the first "=" separates, so "QF_KEPT=a=b c" gives the name "QF_KEPT" and the value "a=b
    // c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::string dumpEnvCommand(const std::filesystem::path& out) {
  // /proc/$$/environ holds the environment the shell was started with. The rename comes only after
  // a successful cat, so a file under the final name is complete, and a failed cat makes the exit
  // status nonzero.
  return "cat /proc/$$/environ > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'";
}

// Starts the program as a served one is started, and waits for its end.
Error startInBackgroundAndWait(const std::vector<std::string>& argv) {
  Result<BackgroundChild> started = startInBackground(argv);
  if (started.err) return started.err;
  BackgroundChild child = started.value();
  // No value means the program was still running after 20 s, which is turned into an error below
  // so that callers cannot take it for success.
  std::optional<Error> ended = waitForEnd(child, std::chrono::steady_clock::now() + 20s);
  endWatch(child);
  return ended ? *ended : Error("still running");
}

TEST(Spawn, ChildrenNeverGetOurCredentialsNorOurLaunchTokens) {
  ScratchDir tmp;
  ScopedEnv user("QUILLFEN_USER", "ada");
  ScopedEnv pass("QUILLFEN_PASS", "gizli");
  ScopedEnv startup("DESKTOP_STARTUP_ID", "launcher-1_TIME42");
  ScopedEnv activation("XDG_ACTIVATION_TOKEN", "token-1");
  ScopedEnv kept("QF_KEPT", "a=b c");

  auto waited = tmp.path() / "waited.env";
  ASSERT_FALSE(runAndWait(Context::background(), sh(dumpEnvCommand(waited))));
  auto background = tmp.path() / "background.env";
  ASSERT_FALSE(startInBackgroundAndWait(sh(dumpEnvCommand(background))));

  for (const auto& file : {waited, background}) {
    auto env = envFile(file);
    // Guards the checks below: an empty environment would lack the forbidden names too, and they
    // would pass without proving anything.
    EXPECT_EQ(env["QF_KEPT"], "a=b c") << file;
    for (const char* name : {"QUILLFEN_USER", "QUILLFEN_PASS", "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
      EXPECT_EQ(env.count(name), 0u) << name << " reached " << file;
  }
  // Ours stay ours.
  EXPECT_STREQ(std::getenv("QUILLFEN_PASS"), "gizli");
}

// Runs in a child process of the test, as the remembered environment stays
// for the life of a process; the test reads what the grandchildren wrote.
void rememberThenChangeThenSpawn(const std::filesystem::path& dir) {
  ::setenv("QF_AT_START", "start", 1);
  ::unsetenv("GDK_BACKEND");
  ::setenv("QUILLFEN_PASS", "gizli", 1);
  // The order is the test: what was set above belongs to the start, and what changes below must
  // not reach the children. The password is set before this call, to show that remembering it does
  // not hand it on.
  rememberStartEnvironment();
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("QF_AT_START", "changed", 1);
  ::setenv("QF_LATER", "later", 1);
  // The extra variable is given for this call alone and must still arrive on top of the remembered
  // environment.
  bool ok = !runAndWait(Context::background(), sh(dumpEnvCommand(dir / "waited.env")), {{"QF_EXTRA", "extra"}});
  ok = ok && !startInBackgroundAndWait(sh(dumpEnvCommand(dir / "background.env")));
  // The parent sees only the exit status of this process, so a failed spawn has to be reported
  // through it.
  std::exit(ok ? 0 : 1);
}

TEST(Spawn, ChildrenGetTheRememberedStartEnvironment) {
  ScratchDir tmp;
  // A forked child: it shares the scratch folder's name with the test.
  EXPECT_EXIT(rememberThenChangeThenSpawn(tmp.path()), ::testing::ExitedWithCode(0), "");

  auto waited = envFile(tmp.path() / "waited.env");
  auto background = envFile(tmp.path() / "background.env");
  for (auto* env : {&waited, &background}) {
    EXPECT_EQ((*env)["QF_AT_START"], "start");
    EXPECT_EQ(env->count("GDK_BACKEND"), 0u) << "absent at start, absent for children";
    EXPECT_EQ(env->count("QF_LATER"), 0u);
    EXPECT_EQ(env->count("QUILLFEN_PASS"), 0u);
  }
  EXPECT_EQ(waited["QF_EXTRA"], "extra");
}

TEST(Spawn, ChildrenInheritNoOtherDescriptors) {
  ScratchDir tmp;
  // Deliberately without close-on-exec: only the spawner may keep it from children.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // F_DUPFD gives the lowest free number from 77 up and leaves close-on-exec off. So high a number
  // is unlikely to be one the shell opens for itself, so finding it in a listing points to
  // inheritance.
  int fd = ::fcntl(leaky, F_DUPFD, 77);
  ::close(leaky);
  ASSERT_GE(fd, 77);

  auto waited = tmp.path() / "waited.txt";
  ASSERT_FALSE(runAndWait(Context::background(), sh(listFdsCommand(waited)), {}, nullptr));
  auto background = tmp.path() / "background.txt";
  ASSERT_FALSE(startInBackgroundAndWait(sh(listFdsCommand(background))));
  ::close(fd);

  for (const auto& listing : {readFile(waited), readFile(background)}) {
    // The standard three must be open, which also shows that the listing was really written.
    EXPECT_TRUE(listsFd(listing, 0) && listsFd(listing, 1) && listsFd(listing, 2)) << listing;
    EXPECT_FALSE(listsFd(listing, fd)) << listing;
  }
}

TEST(StartInBackground, ReturnsAtOnceAndTheEndIsReaped) {
  ScratchDir tmp;
  auto dir = tmp.path().string();
  // The program holds on until released.
  std::string script = "i=0; while [ ! -e '" + dir + "/release' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; "
                       "exit 3";
  // The script gives up by itself after 500 rounds of 0.02 s, about 10 s, so it does not linger if
  // the test stops before releasing it.
  Result<BackgroundChild> started = startInBackground(sh(script));
  ASSERT_FALSE(started.err) << started.err.text();
  BackgroundChild child = started.value();
  // A deadline of now only asks whether the program has ended. It cannot have, since the release
  // file does not exist yet.
  EXPECT_FALSE(waitForEnd(child, std::chrono::steady_clock::now()).has_value()) << "it waited for the program";
  writeFile(dir + "/release", "");
  std::optional<Error> ended = waitForEnd(child, std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->text(), "exit status 3");
  endWatch(child);
  // The end was collected by waitForEnd, so no dead child may be left over.
  EXPECT_TRUE(zombieChildren().empty());
}

TEST(StartInBackground, ReportsProgramsThatCannotStart) {
  ScratchDir tmp;
  FakeBin bin(tmp.path() / "bin");
  // The file exists and is executable, so the lookup succeeds and only the exec fails, for want of
  // its interpreter. That later failure must reach the caller as a start error too.
  writeFile(bin.dir() / "qf-bad-interpreter", "#!/nonexistent/interpreter\n", 0755);
  ScopedEnv path("PATH", bin.dir().string());

  EXPECT_TRUE(startInBackground({"qf-no-such-program"}).err);
  EXPECT_TRUE(startInBackground({"qf-bad-interpreter"}).err);
  EXPECT_TRUE(runAndWait(Context::background(), {"qf-bad-interpreter"}));
  EXPECT_TRUE(startInBackground({}).err);
  // Failed starts must also leave no dead child behind, even where a process was made before the
  // exec failed.
  EXPECT_TRUE(zombieChildren().empty());
}

}  // namespace
}  // namespace qf::test
