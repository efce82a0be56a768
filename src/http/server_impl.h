// The server's shared state: the daemon, its connections, the running requests, the watcher.
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/task_group.h"
#include "http/exchange.h"
#include "http/server.h"

namespace qf::http {

const Headers& refusalHeaders();  // of every refusal sent without a handler
// Before the library reads: a request line in an HTTP version other than
// 1.x gets the plain-text 505, the socket shut down; false when not so.
bool refuseForeignVersion(int fd);

// The page carries the key to the whole API, so a connection is served only when the
// program at the other end runs as our effective uid: another account, which reaches the
// loopback port like anyone, is closed before a byte is read or written.
class PeerCheck {
 public:
  // The listener's own address, the far end of every connection it accepts.
  void setListenAddress(const sockaddr_storage& addr) { listen_ = addr; }
  // True when the peer is ours; a refusal is logged ("[HATA]") once a
  // minute per uid at most.
  bool admit(const sockaddr* peer, socklen_t peerLen);

 private:
  void logRefusal(long long uidOrUnknown, const char* why);

  sockaddr_storage listen_{};
  std::mutex mu_;
  std::unordered_map<long long, std::chrono::steady_clock::time_point> lastLogged_;
};

struct ConnRecord {
  using Clock = std::chrono::steady_clock;
  // Head: a head is arriving (or the first is yet to come); Active: a
  // request is being served; Idle: between requests.
  enum class Phase { Head, Active, Idle };

  ConnRecord(int fd, std::uint64_t id) : fd(fd), id(id) {}

  const int fd;
  const std::uint64_t id;  // the watcher's name for it
  // Guarded by Server::Impl::mu.
  Phase phase = Phase::Head;
  Clock::time_point since = Clock::now();
  bool cutOff = false;       // shut down by us; the library closes it next
  bool sentNothing = true;  // no request line yet
  std::uint32_t watched = 0;  // the events the watcher waits for on fd, 0: none
  bool inEpoll = false;       // fd is in the watcher's set (armed or fired)
  std::shared_ptr<Exchange> exchange;  // while Active
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o);
  ~Impl();

  Error serve(int listenFd);
  // Serves a connected socket as if accepted (the connection fuzzer's end of
  // a socket pair); the server owns fd from here on.
  Error adopt(int fd);
  Error shutdown(std::chrono::milliseconds grace);
  void waitForHandlers();  // without limit

  // The library's callbacks, on the connection's thread.
  void connectionStarted(MHD_Connection* c, void** socketContext);
  void connectionClosed(void** socketContext);
  void* requestLineArrived(MHD_Connection* c, const char* uri);
  MHD_Result onRequest(MHD_Connection* c, Exchange& x, const std::shared_ptr<Exchange>& self, const char* method,
                       const char* version, const char* uploadData, size_t* uploadSize);
  void requestEnded(MHD_Connection* c, void** reqContext, MHD_RequestTerminationCode why);

  const Handler handler;
  const ServerOptions opts;
  PeerCheck peers;
  std::atomic<bool> closing{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<MHD_Connection*, std::unique_ptr<ConnRecord>> conns;
  std::unordered_set<std::shared_ptr<Exchange>> running;  // handlers not yet ended
  MHD_Daemon* daemon = nullptr;
  bool serving = false;
  size_t connLimit = 0;

 private:
  MHD_Result firstCall(MHD_Connection* c, Exchange& x, const std::shared_ptr<Exchange>& self);
  MHD_Result queueAnswer(MHD_Connection* c, const std::shared_ptr<Exchange>& self, std::unique_lock<std::mutex>& lk);
  void startHandler(ConnRecord* rec, const std::shared_ptr<Exchange>& x);
  void runHandler(Exchange& x);
  ConnRecord* recordOf(MHD_Connection* c);

  // The watcher (server_watch.cpp), all under mu. Waits for `events` on the
  // record's socket (0: stops waiting).
  void watch(ConnRecord& rec, std::uint32_t events);
  // Cuts off the connection that holds a slot longest without using it
  // (idle, silent, a head over a second, a request whose client has kept it
  // waiting for a second); false when there is none.
  bool reclaimOne(MHD_Connection* spare);
  bool atLimit() const;
  void cutOff(ConnRecord& rec);
  void stirred(std::uint64_t id, std::uint32_t events);
  void keepWatch();
  void wakeWatcher();
  void stopDaemon();

  int quiescedFd_ = -1;  // the listener once the library let it go
  int wakeFd_ = -1;
  int epollFd_ = -1;
  bool watcherStop_ = false, stopping_ = false, stopped_ = false;
  std::uint64_t lastId_ = 0;
  // The watcher's next head deadline; a head due later needs no wake-up.
  std::chrono::steady_clock::time_point watcherNext_ = std::chrono::steady_clock::time_point::min();
  std::thread watcher_;
  // The handlers' threads; last, so that they are joined before anything they use goes.
  TaskGroup handlers_;
};

}  // namespace qf::http
