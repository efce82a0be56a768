// The command line: the boolean flags "headless" and "version", then
// positional arguments.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qf {

struct CommandLine {
  bool headless = false;
  std::vector<std::string> args;  // positional arguments after the flags
  bool exit = false;              // the process should end now with exitCode
  int exitCode = 0;               // 0 after a help or version request, 2 for a malformed line
};

// Parses argv[1..argc). Flags are written with one or two hyphens, a boolean
// takes its value only as "-name=value", and parsing stops at the first
// positional argument (a lone "-" is one) or after "--". A help request writes
// the usage text to out (it is the answer asked for), and so does a version
// request its one line once the whole line has parsed; a mistake writes its
// message and the usage text to diag.
CommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& diag);

// The first positional argument "serve" also asks for headless mode.
bool serveRequested(const std::vector<std::string>& args);

}  // namespace qf
