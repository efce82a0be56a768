// Opening the listener from a "host:port" text, with the error texts people
// know from other tools ("listen tcp 127.0.0.1:80: bind: permission denied").
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/host_port.h"
#include "base/socket_address.h"
#include "base/tcp_listen.h"

namespace qf {

namespace {

constexpr int kBacklog = 1024;

Error addrError(std::string_view addr, const char* why) {
  return Error("address " + std::string(addr) + ": " + why);
}

// A decimal port (an empty one means 0) or a service name.
Error resolvePort(const std::string& service, int& port) {
  if (service.empty()) {
    port = 0;
    return Error();
  }
  // The sign is set aside so the loop sees digits only, while a name lookup further down still
  // gets the whole text of service.
  std::string_view digits = service;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty() || negative;
  long long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    // Growth stops once n has passed 65535, so a very long number cannot overflow: "99999999"
    // reaches 99999 after five digits and stays there, to be refused below. The loop still runs
    // on, because a later non-digit turns the text into a service name.
    if (n <= 0xFFFF) n = n * 10 + (c - '0');
  }
  if (numeric) {
    // "-0" passes as port 0, while "-1" is refused.
    if (negative && n != 0) return addrError(service, "invalid port");
    if (n > 0xFFFF) return addrError(service, "invalid port");
    port = static_cast<int>(n);
    return Error();
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // The reentrant lookup keeps its strings in buf, so concurrent callers share no static storage.
  // An unknown name can come back as success with found left null, hence both tests.
  if (::getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found)
    return Error("lookup tcp/" + service + ": unknown port");
  port = ntohs(static_cast<uint16_t>(found->s_port));
  return Error();
}

// Takes the error number as an argument so that callers can save errno before cleaning up. Only a
// leading ASCII capital is lowered: "Permission denied" becomes "bind: permission denied".
std::string osError(const char* call, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return std::string(call) + ": " + text;
}

// The address to bind: an IPv4 result is preferred for a name that has both.
Error resolveHost(const std::string& host, int port, sockaddr_storage& out, socklen_t& outLen) {
  out = {};
  if (host.empty()) {
    // All interfaces: an IPv6 socket that also takes IPv4 when the system has IPv6.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    outLen = sizeof(sockaddr_in6);
    return Error();
  }
  // The family stays unspecified, so both IPv4 and IPv6 results may come. Asking for stream
  // sockets avoids the same address being listed once per socket type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return Error("lookup " + host + ": no such host");
    return Error("lookup " + host + ": " + ::gai_strerror(rc));
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET && !pick) pick = a;
  for (const addrinfo* a = res; a && !pick; a = a->ai_next)
    if (a->ai_family == AF_INET6) pick = a;
  if (!pick) {
    ::freeaddrinfo(res);
    return Error("lookup " + host + ": no suitable address found");
  }
  // Copied out before the list is freed, since pick points into it. The lookup was given no
  // service, so the port is still to be filled in below.
  std::memcpy(&out, pick->ai_addr, pick->ai_addrlen);
  outLen = pick->ai_addrlen;
  ::freeaddrinfo(res);
  if (out.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&out)->sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = htons(static_cast<uint16_t>(port));
  return Error();
}

}  // namespace

Result<Listener> listenTCP(const std::string& addr) {
  auto fail = [](const std::string& where, const std::string& why) {
    return Result<Listener>{{}, Error("listen tcp " + where + ": " + why)};
  };
  Result<HostPort> split = splitHostPort(addr);
  if (split.err) return fail(addr, split.err.text());
  const std::string& host = split.value().host;
  const std::string& service = split.value().port;
  int port = 0;
  // The port is resolved before the host, so a bad port fails without waiting for a name lookup.
  if (Error e = resolvePort(service, port)) return fail(addr, e.text());
  sockaddr_storage sa{};
  socklen_t saLen = 0;
  if (Error e = resolveHost(host, port, sa, saLen)) return fail(addr, e.text());

  int s = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the empty host falls back to IPv4; a socket that fails for a named host is reported as it
  // is.
  if (s < 0 && host.empty()) {
    // No IPv6 on this system: all IPv4 interfaces then.
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    *in = sockaddr_in{};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    saLen = sizeof(sockaddr_in);
    s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  // Formatted after the fallback, so errors from here on name the address really tried instead of
  // the text passed in.
  std::string where = formatSocketAddress(reinterpret_cast<sockaddr*>(&sa));
  if (s < 0) return fail(where, osError("socket", errno));
  // Address reuse must be set before bind to have effect; it lets a restarted program take its
  // port again while old connections linger in TIME_WAIT.
  int one = 1, zero = 0;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set explicitly because the system default may make IPv6 sockets refuse IPv4. It too must come
  // before bind.
  if (sa.ss_family == AF_INET6 && host.empty()) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), saLen) != 0) {
    // Saved first, since close may overwrite errno; the failure paths below do the same.
    int e = errno;
    ::close(s);
    return fail(where, osError("bind", e));
  }
  if (::listen(s, kBacklog) != 0) {
    int e = errno;
    ::close(s);
    return fail(where, osError("listen", e));
  }
  // The kernel is asked for the bound address because port 0 is replaced by a real port at bind.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
    int e = errno;
    ::close(s);
    return fail(where, osError("getsockname", e));
  }
  // The descriptor now belongs to the caller, who has to close it.
  return {Listener{s, formatSocketAddress(reinterpret_cast<sockaddr*>(&bound))}, Error()};
}

}  // namespace qf
