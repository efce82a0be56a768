#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "http/foreign_version.h"
#include "http/library_panic.h"
#include "http/net_addr.h"
#include "http/server_impl.h"

namespace qf::http {

namespace {

using Clock = std::chrono::steady_clock;

// How long the library's thread waits for an answer before it suspends the
// connection instead.
constexpr auto kBriefWait = std::chrono::microseconds(300);
// Room in each connection's memory pool beyond the head, for the answer's
// head and the library's own bookkeeping of the request.
constexpr size_t kPoolSlack = 16 * 1024;
// Descriptors kept out of the connection limit, for everything else the
// program opens (files, its own connections to the server, pipes).
constexpr rlim_t kMinSpareDescriptors = 32;
// The library's threads, one per core up to this many. Requests answered
// at once run on them, so with one per core the page and its assets are
// served about as fast as nginx serves them as files; beyond four, another
// thread only waits. Each serves its own share of the connections.
constexpr unsigned kMaxLibraryThreads = 4;

Server::Impl& implOf(void* cls) { return *static_cast<Server::Impl*>(cls); }

// The cores this process may run on: what a container or taskset leaves
// it, where hardware_concurrency() counts every core of the machine.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The answer to a request that never reaches a handler, in the plain-text
// form of every other refusal; the connection ends after it.
MHD_Result queueRefusal(MHD_Connection* c, int status, const std::string& reason) {
  const char* text = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
  std::string line = std::to_string(status) + " " + text;
  std::string body = reason.empty() ? line : line + ": " + reason;
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  for (const auto& [name, value] : refusalHeaders()) MHD_add_response_header(r, name.c_str(), value.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), r);
  MHD_destroy_response(r);
  return ok;
}

// What the library's answer callback holds: the exchange, for as long as the
// library holds the answer.
struct AnswerSource {
  std::shared_ptr<Exchange> x;
};

ssize_t readAnswer(void* cls, uint64_t, char* buf, size_t max) {
  Exchange& x = *static_cast<AnswerSource*>(cls)->x;
  std::unique_lock<std::mutex> lk(x.mu);
  if (!x.out.empty()) {
    size_t n = std::min(max, x.out.size());
    std::memcpy(buf, x.out.data(), n);
    x.out.erase(0, n);
    x.cv.notify_all();
    return static_cast<ssize_t>(n);
  }
  if (x.handlerDone) return MHD_CONTENT_READER_END_OF_STREAM;
  if (x.handlerFailed || x.gone.load()) return MHD_CONTENT_READER_END_WITH_ERROR;
  // Nothing to send yet: the handler resumes the connection when it writes.
  return x.suspend(lk) ? 0 : MHD_CONTENT_READER_END_WITH_ERROR;
}

void freeAnswerSource(void* cls) { delete static_cast<AnswerSource*>(cls); }

std::string remoteOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info && info->client_addr ? formatSocketAddress(info->client_addr) : std::string();
}

// The header fields of a head, and where the head's bytes lie in the
// library's buffer (from the method on).
struct HeadFields {
  Headers& headers;
  const char* begin;
  const char* end;
  bool folded = false;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                         size_t valueSize) {
  auto& fields = *static_cast<HeadFields*>(cls);
  // The library takes a line that starts with a blank (obsolete line
  // folding) for more of the header before it, which it moves out of the
  // head to make room: a name found outside the head's bytes betrays a
  // folded line, which the server refuses rather than guess at.
  if (key < fields.begin || key >= fields.end) fields.folded = true;
  // The library keeps the blanks that end a value; they are no part of it.
  while (value && valueSize > 0 && (value[valueSize - 1] == ' ' || value[valueSize - 1] == '\t')) --valueSize;
  fields.headers.emplace_back(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
  return MHD_YES;
}

// The library's callbacks.
void onConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED)
    implOf(cls).connectionStarted(c, socketContext);
  else
    implOf(cls).connectionClosed(socketContext);
}

// Set while adopt() hands a connection to the library, which asks the
// accept policy about it on the calling thread.
thread_local bool tAdopting = false;

// Right after accept, before anything is read or written. A socket handed
// over by adopt() comes from inside the process (the connection fuzzer's
// socket pair), not from the listener, and is let through unchecked.
MHD_Result onAccept(void* cls, const sockaddr* addr, socklen_t len) {
  if (tAdopting) return MHD_YES;
  return implOf(cls).peers.admit(addr, len) ? MHD_YES : MHD_NO;
}

void* onRequestLine(void* cls, const char* uri, MHD_Connection* c) { return implOf(cls).requestLineArrived(c, uri); }

MHD_Result onAccess(void* cls, MHD_Connection* c, const char*, const char* method, const char* version,
                    const char* uploadData, size_t* uploadSize, void** reqContext) {
  return implOf(cls).onRequest(c, method, version, uploadData, uploadSize, reqContext);
}

void onCompleted(void* cls, MHD_Connection* c, void** reqContext, MHD_RequestTerminationCode why) {
  implOf(cls).requestEnded(c, reqContext, why);
}

// The library hands the request line over as C strings, so a NUL inside it
// would cut a part short unseen. The parts lie one space apart in the
// library's buffer: a gap between them betrays a hidden part.
bool requestLineWhole(const char* method, const char* version, size_t targetSize) {
  if (!method || !version) return false;
  const char* target = method + std::strlen(method) + 1;
  return version > target && static_cast<size_t>(version - target) == targetSize + 1;
}

// The library's own unescaping is not used: the raw target is decoded by
// our rules.
size_t keepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace

Server::Impl::Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) logf("http: eventfd: %s", std::strerror(errno));
  quietEpoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (quietEpoll_ < 0) logf("http: epoll: %s", std::strerror(errno));
}

Server::Impl::~Impl() {
  // A hang-up seen as the last request ended may still be waking the
  // keeper: its descriptor stays open until the watcher has stopped.
  watcher.stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (quietEpoll_ >= 0) ::close(quietEpoll_);
}

Error Server::Impl::serve(int listenFd) {
  std::unique_lock<std::mutex> lk(mu);
  if (serving || daemon) {
    ::close(listenFd);
    return Error("http: server is already serving");
  }
  if (closing) {
    ::close(listenFd);
    return {};
  }
  if (wakeFd_ < 0 || quietEpoll_ < 0) {
    ::close(listenFd);
    return Error("http: cannot watch for shutdown");
  }
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  // A connection is handed over only once its first bytes have come (or,
  // silent, after a second): a flood of connections that send nothing waits
  // in the kernel instead of taking slots from clients that do send.
  int deferSeconds = 1;
  ::setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  // Below the descriptor limit, so that a flood of connections meets our
  // limit (where idle ones are freed) and never the system's (where nothing
  // could be freed and everyone would be locked out).
  connLimit = opts.maxConnections;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    rlim_t spare = std::max(kMinSpareDescriptors, rl.rlim_cur / 4);
    rlim_t room = rl.rlim_cur > spare ? rl.rlim_cur - spare : 1;
    connLimit = std::min<size_t>(connLimit, std::max<rlim_t>(room, 1));
  }
  connLimit = std::max<size_t>(connLimit, 1);
  // The library splits the connection limit among its threads.
  const unsigned threads = static_cast<unsigned>(std::min<size_t>(
      std::min(usableCores(), kMaxLibraryThreads), connLimit));
  auto idleSeconds = static_cast<unsigned>(
      std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(opts.idleTimeout).count()));
  sockaddr_storage own{};
  socklen_t ownLen = sizeof own;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0) {
    ::close(listenFd);
    return Error("http: cannot read the listener's address");
  }
  peers.setListenAddress(own);
  installLibraryPanicHandler();
  daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, &onAccept, this, &onAccess, this,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_LISTEN_SOCKET, listenFd,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(connLimit),
      MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(opts.maxHeaderBytes + kPoolSlack), MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this, MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &keepEscapes, this, MHD_OPTION_END);
  if (!daemon) {
    ::close(listenFd);
    return Error("http: cannot start serving");
  }
  listenFd_ = listenFd;
  serving = true;
  workers.start();
  keeper_ = std::thread([this] { keep(); });
  // Serving happens on the library's threads; this one waits for the end.
  cv.wait(lk, [&] { return closing.load(); });
  serving = false;
  cv.notify_all();
  return {};
}

Error Server::Impl::adopt(int fd, const std::string& remoteAddr) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  size_t colon = remoteAddr.rfind(':');
  peer.sin_port = htons(static_cast<uint16_t>(std::atoi(remoteAddr.c_str() + colon + 1)));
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

void Server::Impl::connectionStarted(MHD_Connection* c, void** socketContext) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  auto rec = std::make_unique<ConnRecord>(info ? info->connect_fd : -1);
  *socketContext = rec.get();
  std::lock_guard<std::mutex> lk(mu);
  if (rec->fd >= 0) {
    int one = 1;
    // Each flush must reach the client at once, not wait for more bytes.
    ::setsockopt(rec->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (closing) {
    rec->cutOff = true;
    ::shutdown(rec->fd, SHUT_RDWR);
  } else if (rec->fd >= 0 && refuseForeignVersion(rec->fd)) {
    rec->cutOff = true;
  }
  if (rec->since + opts.headerTimeout < keeperNext_) wakeKeeper();
  conns.emplace(c, std::move(rec));
  makeRoom(c);
}

void Server::Impl::connectionClosed(void** socketContext) {
  auto* rec = static_cast<ConnRecord*>(*socketContext);
  if (!rec) return;
  std::lock_guard<std::mutex> lk(mu);
  // Before the library closes the socket, so the keeper never watches a
  // descriptor number that may be reused.
  unwatchQuiet(*rec);
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->second.get() != rec) continue;
    conns.erase(it);
    break;
  }
  *socketContext = nullptr;
  if (closing) cv.notify_all();  // only shutdown waits for these
  if (conns.size() + 1 >= connLimit) wakeKeeper();
}

void* Server::Impl::requestLineArrived(MHD_Connection* c, const char* uri) {
  auto x = std::make_shared<Exchange>(c, uri ? std::string(uri) : std::string());
  std::lock_guard<std::mutex> lk(mu);
  auto it = conns.find(c);
  if (it != conns.end()) {
    ConnRecord& rec = *it->second;
    // The first request's head counts from the connection's start; a later
    // one's from its first byte, when the keeper saw it arrive, else from
    // now (a head that came in one piece).
    unwatchQuiet(rec);
    if (rec.phase == ConnRecord::Phase::Idle) rec.since = Clock::now();
    rec.phase = ConnRecord::Phase::Head;
    rec.leftMidBody = Clock::time_point::max();
    rec.exchange = x;
    x->fd = rec.fd;
    if (rec.since + opts.headerTimeout < keeperNext_) wakeKeeper();
  }
  return new std::shared_ptr<Exchange>(std::move(x));
}

MHD_Result Server::Impl::onRequest(MHD_Connection* c, const char* method, const char* version,
                                   const char* uploadData, size_t* uploadSize, void** reqContext) {
  if (!*reqContext) return MHD_NO;  // no request line was seen: cannot happen
  const std::shared_ptr<Exchange>& self = *static_cast<std::shared_ptr<Exchange>*>(*reqContext);
  Exchange& x = *self;
  if (!x.started) {
    x.req.method = method ? method : "";
    x.req.proto = version ? version : "";
    x.lineCutShort = !requestLineWhole(method, version, x.req.target.size());
    return firstCall(c, x, self, method);
  }
  std::unique_lock<std::mutex> lk(x.mu);
  if (!x.pastHead) {
    lk.unlock();
    return firstCall(c, x, self, method);  // resumed while it waited for Continue
  }
  if (*uploadSize > 0) {
    if (x.handlerDone || x.handlerFailed || x.gone.load()) {
      // The answer is ready and waits for the end of the body, which is
      // read and dropped so the answer can be told apart from it.
      x.discarded += *uploadSize;
      *uploadSize = 0;
      return MHD_YES;
    }
    *uploadSize -= x.takeBody(uploadData, *uploadSize);
    x.cv.notify_all();
    // Full: the handler resumes it once it has read.
    if (*uploadSize > 0 && !x.suspend(lk)) return MHD_NO;
    return MHD_YES;
  }
  // The end of the request: the whole body has arrived (or there was none).
  x.bodyEnded = true;
  x.cv.notify_all();
  if (x.handlerFailed) return MHD_NO;
  if (!x.headReady) {
    // Most answers are ready within microseconds: waiting that long here is
    // much cheaper than a suspension and the wake-up to resume it.
    x.cv.wait_for(lk, kBriefWait, [&] { return x.headReady || x.handlerFailed; });
    if (x.handlerFailed) return MHD_NO;
  }
  if (!x.headReady) return x.suspend(lk) ? MHD_YES : MHD_NO;
  return queueAnswer(self, lk);
}

MHD_Result Server::Impl::firstCall(MHD_Connection* c, Exchange& x, const std::shared_ptr<Exchange>& self,
                                   const char* method) {
  if (!x.started) {
    x.started = true;
    if (closing) return MHD_NO;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = conns.find(c);
      if (it != conns.end()) {
        it->second->phase = ConnRecord::Phase::Active;
        it->second->since = Clock::now();
      }
    }
    if (x.lineCutShort) return queueRefusal(c, 400, "invalid character in request line");
    const MHD_ConnectionInfo* size = MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!size || !method) return queueRefusal(c, 400, "");
    if (size->header_size > opts.maxHeaderBytes) return queueRefusal(c, 431, "");
    HeadFields fields{x.req.headers, method, method + size->header_size};
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, &collectHeader, &fields);
    if (fields.folded) return queueRefusal(c, 400, "obsolete line folding");
    HeadError refused = checkRequestHead(x.req, x.framing);
    if (refused.status) return queueRefusal(c, refused.status, refused.reason);
    if (x.framing.unknownExpectation) return queueRefusal(c, 417, "");
    x.req.remoteAddr = remoteOf(c);
    x.http11 = x.req.proto == "HTTP/1.1";
    x.isHead = x.req.method == "HEAD";
    if (x.framing.body == RequestFraming::Body::None && opts.answersAtOnce && opts.answersAtOnce(x.req))
      answerAtOnce(x);
    else
      startHandler(self);
  }
  std::unique_lock<std::mutex> lk(x.mu);
  if (x.handlerFailed) return MHD_NO;
  if (x.framing.body != RequestFraming::Body::None && !x.bodyWanted) {
    // The body is taken only once the handler asks for it (a client that
    // sent "Expect: 100-continue" holds it back until the library says
    // "100 Continue" after this call). An answer that needs no body goes
    // out at once, and the connection ends after it: the rest of the body
    // is not waited for.
    if (x.headReady) return queueAnswer(self, lk);
    return x.suspend(lk) ? MHD_YES : MHD_NO;
  }
  if (x.framing.expectNoBody) {
    // The library would say "100 Continue" to a request that has no body
    // if this call left it without an answer; answered now, the connection
    // ends after it instead.
    if (x.headReady) return queueAnswer(self, lk);
    return x.suspend(lk) ? MHD_YES : MHD_NO;
  }
  x.pastHead = true;
  return MHD_YES;
}

MHD_Result Server::Impl::queueAnswer(const std::shared_ptr<Exchange>& self, std::unique_lock<std::mutex>& lk) {
  Exchange& x = *self;
  if (x.queued) return MHD_YES;
  x.queued = true;
  const AnswerHead& h = x.head;
  MHD_Response* r = nullptr;
  if (x.handlerDone && h.length >= 0 && static_cast<size_t>(h.length) == x.out.size()) {
    r = MHD_create_response_from_buffer(x.out.size(), x.out.data(), MHD_RESPMEM_MUST_COPY);
    x.out.clear();
  } else {
    uint64_t size = h.length < 0 ? MHD_SIZE_UNKNOWN : static_cast<uint64_t>(h.length);
    auto* source = new AnswerSource{self};
    r = MHD_create_response_from_callback(size, 16 * 1024, &readAnswer, source, &freeAnswerSource);
    if (!r) delete source;
  }
  if (!r) return MHD_NO;
  if (!x.http11) MHD_set_response_options(r, MHD_RF_HTTP_1_0_SERVER, MHD_RO_END);
  bool close = h.close || closing.load();
  if (close) MHD_add_response_header(r, "Connection", "close");
  for (const auto& [name, value] : h.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  unsigned status = static_cast<unsigned>(h.status);
  lk.unlock();
  MHD_Result ok = MHD_queue_response(x.conn, status, r);
  MHD_destroy_response(r);
  lk.lock();
  return ok;
}

void Server::Impl::requestEnded(MHD_Connection* c, void** reqContext, MHD_RequestTerminationCode why) {
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*reqContext);
  if (!holder) return;
  *reqContext = nullptr;
  std::shared_ptr<Exchange> x = std::move(*holder);
  delete holder;
  // Before the library closes the socket, so the watcher never holds a
  // descriptor number that may be reused.
  if (std::uint64_t id = x->watchId.exchange(0)) watcher.unwatch(x->fd, id);
  {
    std::lock_guard<std::mutex> lk(x->mu);
    x->completed = true;
    if (why != MHD_REQUEST_TERMINATED_COMPLETED_OK) x->gone = true;
    x->cv.notify_all();
  }
  if (why != MHD_REQUEST_TERMINATED_COMPLETED_OK && x->started) x->req.ctx.cancel();
  std::lock_guard<std::mutex> lk(mu);
  auto it = conns.find(c);
  if (it != conns.end()) {
    it->second->phase = ConnRecord::Phase::Idle;
    it->second->since = Clock::now();
    it->second->quietLooked = false;
    it->second->exchange.reset();
    if (it->second->since + opts.quietAfter < keeperNext_) wakeKeeper();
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
