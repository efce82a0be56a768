#include "panel/host_check.h"

#include <arpa/inet.h>

#include <string>

#include "base/host_port.h"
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

}  // namespace

bool isAllowedHost(std::string_view hostHeader, std::string_view listenHost) {
  Result<HostPort> split = splitHostPort(hostHeader, PortPart::optional);
  if (split.err) return false;
  const HostPort& hp = split.value();
  if (hp.host.empty() || (hp.hasPort && !parsePortNumber(hp.port))) return false;
  const std::string& host = hp.host;
  if (hp.bracketed) return isIPv6Literal(host);
  if (isIPv4Literal(host) || equalFoldAscii(host, "localhost")) return true;
  // The configured listen address may name this machine by a host name of
  // its own (IP literals there are covered above).
  return !listenHost.empty() && equalFoldAscii(host, listenHost);
}

}  // namespace qf
