// Connections made by another account: a child process that runs as a uid
// of the test's own choosing (the test must run as root to make one).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/subprocess.h"

namespace qf::http::test {

// A uid no account on a test machine uses.
inline constexpr uid_t kForeignUid = 47113;

inline bool canActAsAnotherUser() { return ::geteuid() == 0; }

inline constexpr char kNeedsRoot[] =
    "needs root, to make connections as another uid (CI runs the suite as root)";

// Starts the system's Python running `script` (with `args` in sys.argv[1:])
// as kForeignUid, without any group of ours.
inline qf::Error startAsForeignUser(qf::test::Subprocess& child, const std::string& script,
                                    const std::vector<std::string>& args) {
  const std::string id = std::to_string(kForeignUid);
  std::vector<std::string> argv = {"--reuid", id, "--regid", id, "--clear-groups", "--", "/usr/bin/python3", "-c",
                                   script};
  argv.insert(argv.end(), args.begin(), args.end());
  return child.start("setpriv", argv);
}

// Sends argv[3] to argv[1]:argv[2] and prints how many bytes came back
// before the server closed, then the first line of the answer ("timeout"
// first when it never closed).
inline constexpr char kOneExchange[] = R"(
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
got = b""
try:
    s.sendall(sys.argv[3].encode("latin-1"))
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
except (ConnectionResetError, BrokenPipeError):
    pass
except socket.timeout:
    print("timeout")
print("bytes", len(got), got.split(b"\r\n")[0].decode("latin-1"), flush=True)
)";

// One exchange on a fresh connection, made as kForeignUid or as ourselves;
// what kOneExchange printed.
inline std::string exchangeAs(bool foreign, const std::string& host, int port, const std::string& request) {
  qf::test::Subprocess child;
  std::vector<std::string> args = {host, std::to_string(port), request};
  qf::Error started = foreign ? startAsForeignUser(child, kOneExchange, args)
                              : child.start("/usr/bin/python3", {"-c", kOneExchange, host, std::to_string(port), request});
  if (started) return "cannot start: " + started.text();
  auto status = child.wait(std::chrono::seconds(15));
  if (!status || !status->exited || status->code != 0) return "failed: " + child.describe();
  return child.stdoutText();
}

}  // namespace qf::http::test
