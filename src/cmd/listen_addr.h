// Where the panel listens. The page it serves carries the key that drives the
// whole API, so the panel is for this machine only, whatever the settings say.
#pragma once

#include <string>

namespace qf {

inline constexpr const char* kLoopbackHost = "127.0.0.1";

struct ListenChoice {
  std::string addr;  // what the listener opens
  std::string host;  // its host part, brackets removed
  bool replaced = false;  // the host asked for is no loopback address
};

// The address asked for when its host is a loopback address (127.0.0.0/8,
// ::1, "localhost" in any letter case); otherwise 127.0.0.1 with the port
// asked for. An address that does not read as "host:port" (no port, a NUL
// byte, stray brackets) is left, with no host, for the listener to refuse.
ListenChoice panelListenAddr(const std::string& asked);

// True for a loopback IP literal (no brackets) or "localhost".
bool isLoopbackHost(const std::string& host);

}  // namespace qf
