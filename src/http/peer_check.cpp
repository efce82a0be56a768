#include "http/server_impl.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/socket_owner.h"

namespace qf::http {

namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);
// The key under which refusals without a known owner are counted.
constexpr long long kUnknownOwner = -1;

bool isUnspecified(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.ss_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
  return false;
}

// Our end of the connection. A listener on every address does not know
// which one the peer dialled; a peer that did not choose its own source
// gets the address it dialled, so that one is tried.
sockaddr_storage localEnd(const sockaddr_storage& listen, const sockaddr* peer, socklen_t peerLen) {
  if (!isUnspecified(listen)) return listen;
  sockaddr_storage local{};
  std::memcpy(&local, peer, std::min<size_t>(peerLen, sizeof local));
  if (local.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(local).sin_port = reinterpret_cast<const sockaddr_in&>(listen).sin_port;
  else if (local.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(local).sin6_port = reinterpret_cast<const sockaddr_in6&>(listen).sin6_port;
  return local;
}

}  // namespace

bool PeerCheck::admit(const sockaddr* peer, socklen_t peerLen) {
  if (!peer || peerLen < static_cast<socklen_t>(sizeof(sa_family_t))) return logRefusal(kUnknownOwner, "adresi yok"), false;
  sockaddr_storage local = localEnd(listen_, peer, peerLen);
  Result<uid_t> owner = socketOwner(peer, reinterpret_cast<const sockaddr*>(&local));
  if (owner.err) return logRefusal(kUnknownOwner, owner.err.text().c_str()), false;
  if (owner.value() == ::geteuid()) return true;
  logRefusal(static_cast<long long>(owner.value()), nullptr);
  return false;
}

void PeerCheck::logRefusal(long long uid, const char* why) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto [it, fresh] = lastLogged_.try_emplace(uid, now);
    if (!fresh) {
      if (now - it->second < kLogEvery) return;
      it->second = now;
    }
  }
  if (uid == kUnknownOwner)
    logLine(std::string("[HATA] Panel bağlantısı reddedildi: bağlanan programın sahibi bulunamadı (") + why + ")");
  else
    logf("[HATA] Panel bağlantısı reddedildi: bağlanan program başka bir kullanıcıya ait (uid %lld)", uid);
}

}  // namespace qf::http
