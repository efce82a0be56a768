// The panel's page carries the key to its whole API, so a connection on its
// listener is served only when the program at the other end runs as the same
// user as this one (its effective uid): another account on the machine, which
// can reach the loopback port like anyone, gets the connection closed before
// a byte is read or written.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace qf::http {

class PeerCheck {
 public:
  // The listener's own address (from getsockname), the far end of every
  // connection it accepts.
  void setListenAddress(const sockaddr_storage& addr) { listen_ = addr; }
  // True when the peer is ours. A refusal (another owner, or none found) is
  // logged as a "[HATA]" line, once a minute per uid at most.
  bool admit(const sockaddr* peer, socklen_t peerLen);

 private:
  void logRefusal(long long uidOrUnknown, const char* why);

  sockaddr_storage listen_{};
  std::mutex mu_;
  std::unordered_map<long long, std::chrono::steady_clock::time_point> lastLogged_;
};

}  // namespace qf::http
