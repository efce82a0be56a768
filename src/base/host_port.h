// "host:port" texts: the listen address of the settings, and the Host header
// a browser sends. One reading for both, with the error texts people know
// from other tools ("address 127.0.0.1: missing port in address").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qf {

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets; may be empty
  std::string port;  // as written, unchecked; empty also for "host:"
  bool bracketed = false;
  bool hasPort = false;  // a ":" followed the host
};

enum class PortPart {
  required,  // a listen address: "host:port", "[v6]:port"
  optional,  // a Host header: also "host" and "[v6]"
};

// Splits at the last ":" outside brackets. A host holds no ":" unless it is
// bracketed, brackets go only round the whole host, and no byte is a NUL
// (nothing after one would reach a C call). The error reads
// "address <text>: <why>".
Result<HostPort> splitHostPort(std::string_view text, PortPart part = PortPart::required);

// A port number as a browser writes it: 1 to 5 ASCII digits, at most 65535
// (0 included). No sign, no blank, no service name.
std::optional<std::uint16_t> parsePortNumber(std::string_view digits);

}  // namespace qf
