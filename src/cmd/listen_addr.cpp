#include "cmd/listen_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/host_port.h"
#include "base/strings.h"

namespace qf {

bool isLoopbackHost(const std::string& host) {
  if (equalFoldAscii(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  // Any other name may resolve to an address on the network.
  return false;
}

ListenChoice panelListenAddr(const std::string& asked) {
  Result<HostPort> split = splitHostPort(asked);
  if (split.err) return {asked, "", false};
  const HostPort& hp = split.value();
  if (isLoopbackHost(hp.host)) return {asked, hp.host, false};
  return {std::string(kLoopbackHost) + ":" + hp.port, kLoopbackHost, true};
}

}  // namespace qf
