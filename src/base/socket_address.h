// Text forms of socket addresses.
#pragma once

#include <sys/socket.h>

#include <string>

namespace qf {

// "127.0.0.1:8080" or "[::1]:8080".
std::string formatSocketAddress(const sockaddr* sa);

}  // namespace qf
