#include "panel/host_check.h"

#include <arpa/inet.h>

#include <string>

#include "base/c_string.h"
#include "base/strings.h"

namespace qf {

namespace {

bool isIPv4Literal(std::string_view s) {
  in_addr addr;
  return inet_pton(AF_INET, std::string(s).c_str(), &addr) == 1;
}

bool isIPv6Literal(std::string_view s) {
  in6_addr addr;
  return inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "name", "name:port", "[v6]" or "[v6]:port"; false when malformed.
bool splitHostPort(std::string_view in, std::string_view& host, bool& bracketed) {
  bracketed = !in.empty() && in.front() == '[';
  if (bracketed) {
    size_t close = in.find(']');
    if (close == std::string_view::npos) return false;
    host = in.substr(1, close - 1);
    std::string_view rest = in.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
  }
  size_t colon = in.find(':');
  host = in.substr(0, colon);
  return colon == std::string_view::npos || isPort(in.substr(colon + 1));
}

}  // namespace

bool isAllowedHost(std::string_view hostHeader, std::string_view listenHost) {
  std::string_view host;
  bool bracketed;
  // The address parsers would see only the part before a NUL.
  if (hostHeader.empty() || holdsNul(hostHeader) || !splitHostPort(hostHeader, host, bracketed) || host.empty()) return false;
  if (bracketed) return isIPv6Literal(host);
  if (isIPv4Literal(host) || equalFoldAscii(host, "localhost")) return true;
  // The configured listen address may name this machine by a host name of
  // its own (IP literals there are covered above; brackets are not part of
  // a name).
  if (listenHost.empty() || listenHost.front() == '[') return false;
  return equalFoldAscii(host, listenHost);
}

}  // namespace qf
