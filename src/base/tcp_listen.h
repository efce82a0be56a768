// Opening the TCP listener the panel serves on.
#pragma once

#include <string>

#include "base/error.h"

namespace qf {

// A listening socket and the address it is bound to, as "127.0.0.1:43817"
// or "[::1]:43817".
struct Listener {
  int fd = -1;
  std::string addr;
};

// Opens a TCP listener on "host:port" (port 0 picks a free one). Errors read
// like "listen tcp 127.0.0.1:80: bind: permission denied".
Result<Listener> listenTCP(const std::string& addr);

}  // namespace qf
