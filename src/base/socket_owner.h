// Who owns the socket at the other end of a loopback TCP connection. The
// kernel keeps the owner of every socket and tells it through its socket
// diagnostics (the netlink interface that `ss -tne` reads); asked for the
// connection's four addresses, it answers for that one socket only.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>

#include "base/error.h"

namespace qf {

// The effective uid that owns the socket bound to `peer` and connected to
// `local` (both of one family, AF_INET or AF_INET6, ports included). An
// error when the kernel finds no such live socket, the addresses are of
// another kind, or no answer comes within `deadline`.
Result<uid_t> socketOwner(const sockaddr* peer, const sockaddr* local,
                          std::chrono::milliseconds deadline = std::chrono::milliseconds(200));

}  // namespace qf
