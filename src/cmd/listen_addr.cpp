#include "cmd/listen_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
  std::string host, port;
  if (!asked.empty() && asked[0] == '[') {
    const size_t close = asked.find(']');
    if (close == std::string::npos || close + 1 >= asked.size() || asked[close + 1] != ':') return {asked, false};
    host = asked.substr(1, close - 1);
    port = asked.substr(close + 2);
  } else {
    const size_t colon = asked.rfind(':');
    if (colon == std::string::npos) return {asked, false};
    host = asked.substr(0, colon);
    port = asked.substr(colon + 1);
  }
  // A NUL would end the host early for inet_pton; such a host is no loopback.
  if (host.find('\0') == std::string::npos && isLoopbackHost(host)) return {asked, false};
  return {std::string(kLoopbackHost) + ":" + port, true};
}

}  // namespace qf
