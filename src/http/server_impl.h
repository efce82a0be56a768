// The server's shared state: the library's daemon, the connections it holds
// and their phases, the requests whose handlers run, and the keeper thread
// that enforces what the library does not (the head deadline, room for a
// newcomer at the connection limit).
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "http/disconnect_watcher.h"
#include "http/exchange.h"
#include "http/peer_check.h"
#include "http/response_writer.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace qf::http {

struct ConnRecord {
  using Clock = std::chrono::steady_clock;
  // New: no request yet; Head: a request head is arriving; Active: a
  // request is being served; Idle: between requests.
  enum class Phase { New, Head, Active, Idle };

  explicit ConnRecord(int fd) : fd(fd) {}

  const int fd;
  // Guarded by Server::Impl::mu.
  Phase phase = Phase::New;
  Clock::time_point since = Clock::now();
  bool cutOff = false;  // shut down by us; the library closes it next
  // Idle: the keeper has looked at it once it had been quiet for
  // quietAfter, and watches it for the next head's first byte.
  bool quietLooked = false;
  bool watched = false;
  // Active: when the keeper first saw its client stop sending in the middle
  // of a body that no handler reads any more.
  Clock::time_point leftMidBody = Clock::time_point::max();
  std::shared_ptr<Exchange> exchange;  // while Active
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o);
  ~Impl();

  Error serve(int listenFd);
  // Serves one already connected socket as if it had been accepted (the
  // connection fuzzer hands over one end of a socket pair); the server owns
  // fd from here on. Only while serving.
  Error adopt(int fd, const std::string& remoteAddr);
  Error shutdown(std::chrono::milliseconds grace);
  // Waits, without limit, until every handler has ended, then stops the
  // daemon.
  void waitForHandlers();

  // The library's callbacks, on its thread.
  void connectionStarted(MHD_Connection* c, void** socketContext);
  void connectionClosed(void** socketContext);
  void* requestLineArrived(MHD_Connection* c, const char* uri);
  MHD_Result onRequest(MHD_Connection* c, const char* method, const char* version, const char* uploadData,
                       size_t* uploadSize, void** reqContext);
  void requestEnded(MHD_Connection* c, void** reqContext, MHD_RequestTerminationCode why);

  const Handler handler;
  const ServerOptions opts;
  DisconnectWatcher watcher;
  PeerCheck peers;
  WorkerPool workers;
  std::atomic<bool> closing{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<MHD_Connection*, std::unique_ptr<ConnRecord>> conns;
  std::unordered_set<std::shared_ptr<Exchange>> running;  // handlers not yet ended
  MHD_Daemon* daemon = nullptr;
  bool serving = false;
  bool stopped = false;  // the daemon has been stopped (or never started)
  size_t connLimit = 0;

 private:
  // method: where the head starts in the library's buffer.
  MHD_Result firstCall(MHD_Connection* c, Exchange& x, const std::shared_ptr<Exchange>& self, const char* method);
  MHD_Result queueAnswer(const std::shared_ptr<Exchange>& self, std::unique_lock<std::mutex>& lk);
  void startHandler(const std::shared_ptr<Exchange>& x);
  void answerAtOnce(Exchange& x);
  void runHandler(Exchange& x);
  // Runs the handler; false when it threw (logged).
  bool callHandler(Exchange& x, ExchangeWriter& w);
  void handlerEnded(const std::shared_ptr<Exchange>& x);
  // Under mu: cuts off the connection that holds a slot longest without
  // using it; false when there is none.
  bool reclaimOne(MHD_Connection* spare);
  // Under mu: every slot is taken by a connection not already on its way out.
  bool atLimit() const;
  // Under mu, for a connection just taken: at the limit, frees as many slots
  // as there are newcomers waiting behind it.
  void makeRoom(MHD_Connection* c);
  // Under mu: a quiet kept-alive connection is closed if its client has
  // finished sending, else watched for the first byte of its next head;
  // returns when it needs looking at again (max: never).
  std::chrono::steady_clock::time_point lookAtQuiet(ConnRecord& rec, std::chrono::steady_clock::time_point now);
  void unwatchQuiet(ConnRecord& rec);
  // Under mu: an active connection whose client stopped sending in the
  // middle of a body that no handler reads any more is closed (the library
  // may not see that end of stream); returns when to look again.
  std::chrono::steady_clock::time_point lookAtAbandonedBody(ConnRecord& rec, std::chrono::steady_clock::time_point now);
  void quietConnectionStirred(int fd, std::uint32_t events);
  void keep();
  void wakeKeeper();
  void stopDaemon();

  int listenFd_ = -1;
  int quiescedFd_ = -1;  // the listener after quiescing, closed at the stop
  int wakeFd_ = -1;  // the keeper's
  int quietEpoll_ = -1;  // the quiet connections the keeper watches
  bool keeperStop_ = false;
  // The keeper's next head deadline (guarded by mu); a head due later needs
  // no wake-up.
  std::chrono::steady_clock::time_point keeperNext_ = std::chrono::steady_clock::time_point::min();
  std::thread keeper_;
};

}  // namespace qf::http
