#include "base/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qf {

namespace {

struct DiagRequest {
  nlmsghdr head;
  inet_diag_req_v2 body;
};

// The address and port of an AF_INET or AF_INET6 socket address, in the
// form the diagnostics use (network byte order).
bool fillEnd(const sockaddr* sa, __be16& port, __be32 (&addr)[4]) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    port = in->sin_port;
    addr[0] = in->sin_addr.s_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = in6->sin6_port;
    std::memcpy(addr, &in6->sin6_addr, sizeof addr);
    return true;
  }
  return false;
}

// States in which the socket is still the one its owner opened. A socket in
// TIME_WAIT, or a request not yet accepted, is reported with uid 0 whoever
// opened it, and a listener could only have been found by mistake.
bool ownedState(unsigned state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

// An address from the diagnostics as 16 bytes, an IPv4 one in its mapped
// IPv6 form: a dual-stack socket connected to an IPv4 address reports it so.
void asV6(unsigned family, const __be32 (&addr)[4], unsigned char (&out)[16]) {
  if (family == AF_INET) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(out, prefix, sizeof prefix);
    std::memcpy(out + 12, &addr[0], 4);
  } else {
    std::memcpy(out, addr, 16);
  }
}

bool sameAddress(unsigned familyA, const __be32 (&a)[4], unsigned familyB, const __be32 (&b)[4]) {
  unsigned char x[16], y[16];
  asV6(familyA, a, x);
  asV6(familyB, b, y);
  return std::memcmp(x, y, sizeof x) == 0;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<uid_t> socketOwner(const sockaddr* peer, const sockaddr* local, std::chrono::milliseconds deadline) {
  if (!peer || !local || peer->sa_family != local->sa_family)
    return Error("peer owner: addresses of different families");
  DiagRequest req{};
  req.head.nlmsg_len = sizeof req;
  req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.head.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: the one socket of the tuple
  req.head.nlmsg_seq = 1;
  req.body.sdiag_family = static_cast<__u8>(peer->sa_family);
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0U;
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // Seen from the peer: its own end is the source, ours the destination.
  if (!fillEnd(peer, req.body.id.idiag_sport, req.body.id.idiag_src) ||
      !fillEnd(local, req.body.id.idiag_dport, req.body.id.idiag_dst))
    return Error("peer owner: not an internet address");

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Error(std::string("peer owner: netlink: ") + std::strerror(errno));
  FdCloser closer(fd);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof req)
    return Error(std::string("peer owner: netlink send: ") + std::strerror(errno));

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = ::recv(fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("peer owner: no answer from the kernel", ErrorKind::Timeout);
    return Error(std::string("peer owner: netlink receive: ") + std::strerror(errno));
  }
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != req.head.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) break;
      if (e->error == -ENOENT) return Error("peer owner: no such socket");
      return Error(std::string("peer owner: ") + std::strerror(-e->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel looks the tuple up in its tables; only the very socket of
    // this connection may answer for it.
    const unsigned asked = req.body.sdiag_family;
    const bool same = msg->id.idiag_sport == req.body.id.idiag_sport && msg->id.idiag_dport == req.body.id.idiag_dport &&
                      sameAddress(msg->idiag_family, msg->id.idiag_src, asked, req.body.id.idiag_src) &&
                      sameAddress(msg->idiag_family, msg->id.idiag_dst, asked, req.body.id.idiag_dst);
    if (!same || !ownedState(msg->idiag_state)) return Error("peer owner: no such socket");
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return Error("peer owner: unreadable answer from the kernel");
}

}  // namespace qf
