// Running external programs (browser launcher, rclone, gio, fusermount).
// Programs without a "/" in their name are looked up on PATH. Children get
// standard input from /dev/null and inherit none of our other descriptors.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qf {

// Variables added to (or replacing those in) our own environment for one child.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Full path of the program as PATH would run it, or "" when it is not there.
std::string findProgram(const std::string& name);

// Runs argv[0] with our environment plus extraEnv and waits for it to exit.
// Success means exit status 0; otherwise the error says "exit status N" or
// "signal: ...", or why the program could not be started.
//
// With combinedOutput, the child's standard output and error go, interleaved,
// into one private temporary file that is read once the child has exited.
// A file rather than a pipe, because a program that daemonises leaves a
// background process holding its output open: waiting for the end of a pipe
// would wait for that process. Without combinedOutput both go to /dev/null.
Error runAndWait(const std::vector<std::string>& argv, const EnvVars& extraEnv = {},
                 std::string* combinedOutput = nullptr);

// Starts argv[0] without waiting for it. The program runs as a grandchild that
// is handed to init at once, so no zombie is ever left behind. Its output goes
// to /dev/null. The error says why it could not be started.
Error spawnDetached(const std::vector<std::string>& argv);

}  // namespace qf
