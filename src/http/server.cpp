// The library's callbacks and the request's way through them: the head is
// read and handed to a handler thread at the first call, the body passes
// through the exchange as the handler reads it, and the answer is queued
// once the handler has fixed its head.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/log.h"
#include "base/socket_address.h"
#include "http/server_impl.h"

namespace qf::http {

namespace {

using Clock = std::chrono::steady_clock;

// Room in each connection's pool beyond the head, for the answer's head.
constexpr size_t kPoolSlack = 16 * 1024;
constexpr size_t kConnectionStack = 256 * 1024;  // its loop, our short callbacks
// Descriptors kept out of the connection limit, for the program's files,
// pipes and connections to the server.
constexpr rlim_t kMinSpareDescriptors = 32;
constexpr size_t kBurst = 8;  // newcomers at once while freed slots empty

Server::Impl& implOf(void* cls) { return *static_cast<Server::Impl*>(cls); }

// cls: the exchange, held as long as the library holds the answer.
ssize_t readAnswer(void* cls, uint64_t, char* buf, size_t max) {
  ssize_t n = (*static_cast<std::shared_ptr<Exchange>*>(cls))->takeAnswer(buf, max);
  return n > 0 ? n : n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
}

void freeAnswerSource(void* cls) { delete static_cast<std::shared_ptr<Exchange>*>(cls); }

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                         size_t valueSize) {
  // The library keeps the blanks that end a value; they are no part of it.
  while (value && valueSize > 0 && (value[valueSize - 1] == ' ' || value[valueSize - 1] == '\t')) --valueSize;
  static_cast<Headers*>(cls)->emplace_back(std::string(key, keySize), std::string(value ? value : "", valueSize));
  return MHD_YES;
}

void onConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code) {
  code == MHD_CONNECTION_NOTIFY_STARTED ? implOf(cls).connectionStarted(c, socketContext)
                                        : implOf(cls).connectionClosed(socketContext);
}

// Set while adopt() hands a socket to the library, which asks the accept
// policy on the calling thread: one from inside the process (the connection
// fuzzer's socket pair) passes unchecked.
thread_local bool tAdopting = false;

// Right after accept, before anything is read or written.
MHD_Result onAccept(void* cls, const sockaddr* addr, socklen_t len) {
  return tAdopting || implOf(cls).peers.admit(addr, len) ? MHD_YES : MHD_NO;
}

void* onRequestLine(void* cls, const char* uri, MHD_Connection* c) { return implOf(cls).requestLineArrived(c, uri); }

MHD_Result onAccess(void* cls, MHD_Connection* c, const char*, const char* method, const char* version,
                    const char* uploadData, size_t* uploadSize, void** reqContext) {
  if (!*reqContext) return MHD_NO;  // no request line was seen: cannot happen
  const auto& self = *static_cast<std::shared_ptr<Exchange>*>(*reqContext);
  return implOf(cls).onRequest(c, *self, self, method, version, uploadData, uploadSize);
}

void onCompleted(void* cls, MHD_Connection* c, void** reqContext, MHD_RequestTerminationCode why) {
  implOf(cls).requestEnded(c, reqContext, why);
}

// The raw target is decoded by our rules, not the library's.
size_t keepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace

Server::Impl::Impl(Handler h, ServerOptions o)
    : handler(std::move(h)), opts(o), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {}

Server::Impl::~Impl() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

Error Server::Impl::serve(int listenFd) {
  std::unique_lock<std::mutex> lk(mu);
  auto refuse = [&](Error e) { return ::close(listenFd), e; };
  if (serving || daemon) return refuse(Error("http: server is already serving"));
  if (closing) return refuse({});
  if (wakeFd_ < 0 || epollFd_ < 0) return refuse(Error("http: cannot watch connections"));
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  // A connection is handed over once its first bytes have come (or after a
  // silent second): a flood that sends nothing waits in the kernel.
  int deferSeconds = 1;
  ::setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  // The library turns newcomers away past its limit, kept below the
  // descriptor limit; ours is lower by a burst, so that slots held without
  // use are freed before the library's is reached.
  size_t hardLimit = 1 << 16;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    rlim_t spare = std::max(kMinSpareDescriptors, rl.rlim_cur / 4);
    hardLimit = rl.rlim_cur > spare + 1 ? rl.rlim_cur - spare : 1;
  }
  connLimit = std::max<size_t>(1, std::min(opts.maxConnections, hardLimit > kBurst ? hardLimit - kBurst : 1));
  auto idleSeconds = static_cast<unsigned>(
      std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(opts.idleTimeout).count()));
  sockaddr_storage own{};
  socklen_t ownLen = sizeof own;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0)
    return refuse(Error("http: cannot read the listener's address"));
  peers.setListenAddress(own);
  daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC, 0, &onAccept, this, &onAccess,
      this,
      MHD_OPTION_LISTEN_SOCKET, listenFd,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(std::max(hardLimit, connLimit + 1)),
      MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(opts.maxHeaderBytes + kPoolSlack),
      MHD_OPTION_THREAD_STACK_SIZE, kConnectionStack,
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
      MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &keepEscapes, this,
      MHD_OPTION_END);
  if (!daemon) return refuse(Error("http: cannot start serving"));
  serving = true;
  watcher_ = std::thread([this] { keepWatch(); });
  cv.wait(lk, [&] { return closing.load(); });  // the library's threads serve
  serving = false;
  cv.notify_all();
  return {};
}

Error Server::Impl::adopt(int fd) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::lock_guard<std::mutex> lk(mu);
  if (!daemon || closing) {
    ::close(fd);
    return Error("http: not serving");
  }
  // The library closes fd itself when it cannot take it.
  tAdopting = true;
  MHD_Result taken = MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  tAdopting = false;
  if (taken != MHD_YES) return Error("http: connection not taken");
  return {};
}

ConnRecord* Server::Impl::recordOf(MHD_Connection* c) {
  auto it = conns.find(c);
  return it == conns.end() ? nullptr : it->second.get();
}

void Server::Impl::connectionStarted(MHD_Connection* c, void** socketContext) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  const int fd = info ? info->connect_fd : -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each flush goes at once
  std::lock_guard<std::mutex> lk(mu);
  auto rec = std::make_unique<ConnRecord>(fd, ++lastId_);
  *socketContext = rec.get();
  if (closing)
    cutOff(*rec);
  else if (fd >= 0 && refuseForeignVersion(fd))
    rec->cutOff = true;
  if (rec->since + opts.headerTimeout < watcherNext_) wakeWatcher();
  conns.emplace(c, std::move(rec));
  // Past the limit, a slot held without use makes room for the newcomer.
  if (atLimit() && !reclaimOne(c)) wakeWatcher();
}

void Server::Impl::connectionClosed(void** socketContext) {
  auto* rec = static_cast<ConnRecord*>(*socketContext);
  if (!rec) return;
  std::lock_guard<std::mutex> lk(mu);
  // Before the library closes the socket, so the watcher never holds a
  // descriptor number that may be reused.
  watch(*rec, 0);
  std::erase_if(conns, [&](const auto& kv) { return kv.second.get() == rec; });
  *socketContext = nullptr;
  if (conns.empty() && watcherNext_ != Clock::time_point::max()) wakeWatcher();  // nothing is due
  if (closing) cv.notify_all();  // only shutdown waits for these
}

void* Server::Impl::requestLineArrived(MHD_Connection* c, const char* uri) {
  auto x = std::make_shared<Exchange>();
  x->req.target = uri ? uri : "";
  std::lock_guard<std::mutex> lk(mu);
  if (ConnRecord* rec = recordOf(c)) {
    // A later request's head counts from its first byte, if the watcher saw
    // it come, else from now.
    watch(*rec, 0);
    rec->sentNothing = false;
    if (rec->phase == ConnRecord::Phase::Idle) rec->since = Clock::now();
    rec->phase = ConnRecord::Phase::Head;
    if (rec->since + opts.headerTimeout < watcherNext_) wakeWatcher();
  }
  return new std::shared_ptr<Exchange>(std::move(x));
}

MHD_Result Server::Impl::onRequest(MHD_Connection* c, Exchange& x, const std::shared_ptr<Exchange>& self,
                                   const char* method, const char* version, const char* uploadData,
                                   size_t* uploadSize) {
  if (x.req.method.empty()) {
    x.req.method = method ? method : "";
    x.req.proto = version ? version : "";
    return firstCall(c, x, self);
  }
  if (*uploadSize > 0) {
    if (!x.takeBody(uploadData, *uploadSize)) return MHD_NO;
    *uploadSize = 0;
    return MHD_YES;
  }
  // The end of the request: the whole body has arrived (or there was none).
  std::unique_lock<std::mutex> lk(x.mu);
  x.bodyEnded = true;
  x.cv.notify_all();
  x.cv.wait(lk, [&] { return x.headReady || x.failed || x.released; });
  if (!x.headReady) return MHD_NO;
  return queueAnswer(c, self, lk);
}

MHD_Result Server::Impl::firstCall(MHD_Connection* c, Exchange& x, const std::shared_ptr<Exchange>& self) {
  ConnRecord* rec;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) return MHD_NO;
    if ((rec = recordOf(c))) rec->phase = ConnRecord::Phase::Active, rec->since = Clock::now();
    // The lone head is whole: the watcher, due at its deadline, can sleep.
    if (conns.size() == 1 && watcherNext_ != Clock::time_point::max()) wakeWatcher();
  }
  MHD_get_connection_values_n(c, MHD_HEADER_KIND, &collectHeader, &x.req.headers);
  if (std::string refused = readRequestHead(x.req); !refused.empty()) {
    // Answered here, and the connection ends after it.
    std::unique_lock<std::mutex> lk(x.mu);
    x.out = "400 Bad Request: " + refused;
    x.head = {400, refusalHeaders(), static_cast<long long>(x.out.size()), true};
    x.headReady = x.handlerDone = true;
    return queueAnswer(c, self, lk);
  }
  const MHD_ConnectionInfo* addr = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (addr && addr->client_addr) x.req.remoteAddr = formatSocketAddress(addr->client_addr);
  x.isHead = x.req.method == "HEAD";
  x.hasBody = x.req.contentLength != 0;
  startHandler(rec, self);
  std::unique_lock<std::mutex> lk(x.mu);
  if (!x.hasBody) return MHD_YES;
  // The body is taken only once the handler asks for it (a client that sent
  // "Expect: 100-continue" holds it back until the library says "100
  // Continue" after this call). An answer that needs no body goes out at
  // once; the library ends the connection after it.
  x.cv.wait(lk, [&] { return x.bodyWanted || x.headReady || x.failed || x.released; });
  if (x.failed || x.released) return MHD_NO;
  return x.bodyWanted ? MHD_YES : queueAnswer(c, self, lk);
}

MHD_Result Server::Impl::queueAnswer(MHD_Connection* c, const std::shared_ptr<Exchange>& self,
                                     std::unique_lock<std::mutex>& lk) {
  Exchange& x = *self;
  const AnswerHead& h = x.head;
  if (std::exchange(x.queued, true)) return MHD_YES;
  MHD_Response* r = nullptr;
  if (x.handlerDone && h.length >= 0 && static_cast<size_t>(h.length) == x.out.size()) {
    r = MHD_create_response_from_buffer(x.out.size(), x.out.data(), MHD_RESPMEM_MUST_COPY);
    x.out.clear();
  } else {
    uint64_t size = h.length < 0 ? MHD_SIZE_UNKNOWN : static_cast<uint64_t>(h.length);
    auto* source = new std::shared_ptr<Exchange>(self);
    r = MHD_create_response_from_callback(size, 16 * 1024, &readAnswer, source, &freeAnswerSource);
    if (!r) delete source;
  }
  if (!r) return MHD_NO;
  if (x.req.proto != "HTTP/1.1") MHD_set_response_options(r, MHD_RF_HTTP_1_0_SERVER, MHD_RO_END);
  if (h.close || closing.load()) MHD_add_response_header(r, "Connection", "close");
  for (const auto& [name, value] : h.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  unsigned status = static_cast<unsigned>(h.status);
  lk.unlock();
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  lk.lock();
  return ok;
}

void Server::Impl::startHandler(ConnRecord* rec, const std::shared_ptr<Exchange>& self) {
  self->req.ctx = Context::background().withCancel();
  std::lock_guard<std::mutex> lk(mu);
  running.insert(self);
  // Past the stop, the connection's thread must not wait for this handler.
  if (!daemon) self->release(false);
  if (rec) {
    rec->exchange = self;
    // A client that hangs up while the request waits (an event stream, an
    // upload) ends the request's context.
    watch(*rec, EPOLLRDHUP);
  }
  handlers_.spawn([this, self](const Context&) {
    runHandler(*self);
    std::lock_guard<std::mutex> g(mu);
    running.erase(self);
    cv.notify_all();
  });
}

void Server::Impl::runHandler(Exchange& x) {
  ExchangeWriter w(x, closing);
  x.req.bodyReader = [&x](char* buf, size_t len) { return x.readBody(buf, len); };
  // A handler that throws loses its answer and its connection; the server
  // goes on.
  std::string failure;
  try {
    handler(x.req, w);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "?";
  }
  x.req.ctx.cancel();
  if (failure.empty()) {
    w.finish();
  } else {
    logf("http: handler for %s %s from %s failed: %s", x.req.method.c_str(), x.req.path.c_str(),
         x.req.remoteAddr.c_str(), failure.c_str());
    std::lock_guard<std::mutex> lk(x.mu);
    x.failed = true;
    x.cv.notify_all();
  }
  // From here on only the client holds the request up: it has yet to take
  // the answer, or to finish a body nobody reads.
  x.waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Server::Impl::requestEnded(MHD_Connection* c, void** reqContext, MHD_RequestTerminationCode why) {
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*reqContext);
  if (!holder) return;
  *reqContext = nullptr;
  std::shared_ptr<Exchange> x = std::move(*holder);
  delete holder;
  x->release(true);
  if (why != MHD_REQUEST_TERMINATED_COMPLETED_OK) x->req.ctx.cancel();
  std::lock_guard<std::mutex> lk(mu);
  if (ConnRecord* rec = recordOf(c)) {
    rec->phase = ConnRecord::Phase::Idle;
    rec->exchange.reset();
    // The next head counts from its first byte.
    if (!rec->cutOff) watch(*rec, EPOLLIN);
  }
  if (closing) cv.notify_all();  // shutdown may wait for the last answer
}

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), opts)) {}

Server::~Server() {
  impl_->shutdown(std::chrono::milliseconds(0));
  impl_->waitForHandlers();
}

Error Server::serve(int listenFd) { return impl_->serve(listenFd); }

Error Server::shutdown(std::chrono::milliseconds grace) { return impl_->shutdown(grace); }

size_t Server::openConnections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace qf::http
