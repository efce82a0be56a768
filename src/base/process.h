// Running external programs (browser launcher, rclone, gio, fusermount).
// Programs without a "/" in their name are looked up on PATH. Children get
// standard input from /dev/null and inherit none of our other descriptors.
//
// Children get the user's environment, not ours: the one this process was
// started with (see rememberStartEnvironment), never our credentials.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/context.h"
#include "base/error.h"

namespace qf {

// Variables added to (or replacing those in) the environment of one child.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Keeps a copy of our environment as it is now; every child started later
// gets that copy instead of the environment of the moment, so what this
// process sets for itself (GDK_BACKEND for our own GTK) never reaches the
// user's programs. Called once at start, before anything is changed. Until
// then children get our current environment. Either way they never get
// QUILLFEN_USER and QUILLFEN_PASS, nor the launch tokens the desktop gave
// to this process (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN).
void rememberStartEnvironment();

// Full path of the program as PATH would run it, or "" when it is not there.
std::string findProgram(const std::string& name);

// What a waited-for run leaves behind, for callers that want more than the error.
struct RunReport {
  bool started = false;   // the program was started (it may still have failed)
  bool killed = false;    // it was killed when the caller's context ended
  std::string output;     // its standard output and error, interleaved
};

// Runs argv[0] with the children's environment plus extraEnv and waits for
// it to exit. Success means exit status 0; otherwise the error says "exit
// status N" or "signal: ...", or why the program could not be started.
//
// With a report, the child's standard output and error go, interleaved, into
// one private temporary file that is read once the child has exited. A file
// rather than a pipe, because a program that daemonises leaves a background
// process holding its output open: waiting for the end of a pipe would wait
// for that process. Without a report both go to /dev/null.
//
// A child still running when ctx ends (its deadline, or a cancel such as a
// quit) is killed together with everything it started in its process group,
// and reaped; the error then says so with the context's kind, and the report
// holds the output written until then. Nothing is started once ctx has ended.
Error runAndWait(const Context& ctx, const std::vector<std::string>& argv, const EnvVars& extraEnv = {},
                 RunReport* report = nullptr);

// A program left running in the background by startInBackground.
struct BackgroundChild {
  pid_t pid = -1;
  int pidfd = -1;     // readable once the program has ended; -1 where the kernel has none
  int outputFd = -1;  // its standard output and error so far (a private temporary file)
};

// Starts argv[0] with the children's environment plus extraEnv, in a session
// of its own (no signal meant for our process group or terminal reaches it),
// and returns without waiting: for a program that serves as long as it is
// needed. Its output goes to a private temporary file, as with a report of
// runAndWait. The caller ends the child's watch with endWatch once it has
// been reaped or given up on.
Result<BackgroundChild> startInBackground(const std::vector<std::string>& argv, const EnvVars& extraEnv = {});

// Waits until the child has ended or ctx has ended; once ended it is reaped
// and the error tells how it ended (empty for exit status 0). nullopt while
// it still runs: the child is left as it is.
std::optional<Error> waitForEnd(BackgroundChild& child, const Context& ctx);
// The same up to a moment of the caller's own clock.
std::optional<Error> waitForEnd(BackgroundChild& child, std::chrono::steady_clock::time_point deadline);

// What the child has written so far.
std::string outputOf(const BackgroundChild& child);

// Closes the descriptors kept for the child (it may go on running).
void endWatch(BackgroundChild& child);

}  // namespace qf
