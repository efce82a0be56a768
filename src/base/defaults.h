// Defaults shared by the configuration and the client.
#pragma once

namespace qf {

// Plain HTTP to the loopback host name on port 8080.
inline constexpr const char* kDefaultServerURL = "http://localhost:8080";

}  // namespace qf
