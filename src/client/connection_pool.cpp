#include "client/connection_pool.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <optional>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/strings.h"

namespace qf {

struct ConnectionPool::Unit {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string hostKey;
  // The socket of the cached connection, found when it was set up; -1 when
  // unknown. Read to see how much of a body the server has taken.
  int fd = -1;
  // Whether the connection, if it closes now, ends with a reset rather than
  // an orderly close: while a streamed body is not yet all taken by the
  // server. Closed then, the transfer has failed or been cancelled, and an
  // orderly close would still deliver what our kernel holds of the body
  // (megabytes on a fast link): a server that writes as it receives would go
  // on growing its file for minutes. A unit whose transfer failed is never
  // pooled, so its connection is never used again.
  bool resetOnClose = false;

  Unit() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // One connection per unit: the pool, not libcurl, decides how many stay open.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Unit() {
    curl_multi_cleanup(multi);  // closes the cached connection
    curl_easy_cleanup(easy);
  }
};

namespace {

std::once_flag curlInitOnce;

// libcurl closes every socket of a unit through here, the unit being the
// connection's owner for its whole life.
int closeSocket(void* unit, curl_socket_t fd) {
  if (static_cast<ConnectionPool::Unit*>(unit)->resetOnClose) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  return ::close(fd);
}

// Wakes a transfer's poll from the thread that cancels its context.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard<std::mutex> lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void disarm() {
    std::lock_guard<std::mutex> lk(mu);
    multi = nullptr;
  }
};

}  // namespace

// One transfer on one unit, driven on the caller's thread.
class Transfer {
 public:
  Transfer(ConnectionPool& pool, const Context& ctx, const TransferRequest& req)
      : pool_(pool), ctx_(ctx), req_(req) {
    unit_ = pool_.acquire(hostKeyOf(req.url));
    waker_ = std::make_shared<Waker>();
    waker_->multi = unit_->multi;
    std::weak_ptr<Waker> weak = waker_;
    cancelId_ = ctx_.onCancel([weak] {
      if (auto w = weak.lock()) w->wake();
    });
    https_ = startsWith(req.url, "https://");
  }

  ~Transfer() {
    ctx_.removeCallback(cancelId_);
    waker_->disarm();
    // Only a connection whose exchange ended cleanly goes back: after a
    // failure (a refused oversized reply above all) the rest of the reply
    // may still be on its way, and the connection closes with the unit.
    const bool clean = finished_ && !failure_;
    if (clean) unit_->resetOnClose = false;  // closed later only as an idle connection
    if (added_) curl_multi_remove_handle(unit_->multi, unit_->easy);
    curl_slist_free_all(headerList_);
    if (clean) pool_.release(std::move(unit_));
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Configures the easy handle and starts the transfer. The reply body goes
  // into sink, or into the stream buffer when streaming, or nowhere when
  // neither. Fails when the request cannot even be built.
  Error start(std::string* sink, bool streaming) {
    sink_ = sink;
    streaming_ = streaming;
    CURL* e = unit_->easy;
    curl_easy_reset(e);
    const PoolSettings& s = pool_.settings();
    curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, s.keepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, s.keepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "quillfen-toolbox");
    if (req_.bounded && !req_.stallLimited)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.exchangeTimeout.count()));
    if (s.insecureTLS) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!s.caBundle.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.caBundle.c_str());
    if (!s.caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, s.caPath.c_str());
    // An announced length over the limit is refused before any of the body
    // is read. Not where the status decides: the head must be read whole first.
    if (req_.replyLimit && !req_.statusDecides) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req_.replyLimit));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");

    const std::string& m = req_.method;
    if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "POST" && !req_.source) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body ? req_.body->size() : 0));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req_.body ? req_.body->c_str() : "");
    } else if (req_.source) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      if (req_.source->rewind) {
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      }
      if (req_.source->size >= 0)
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req_.source->size));
      if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      if (req_.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body->size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req_.body->c_str());
      }
    }

    for (const auto& h : req_.headers) headerList_ = curl_slist_append(headerList_, h.c_str());
    // No "Expect: 100-continue" round trip before bodies.
    headerList_ = curl_slist_append(headerList_, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, unit_.get());

    unit_->resetOnClose = req_.source != nullptr;
    if (curl_multi_add_handle(unit_->multi, e) != CURLM_OK) {
      return Error(failText("libcurl cannot start the transfer"));
    }
    added_ = true;
    return Error();
  }

  // Drives the transfer until pred() holds or it has finished; the failure
  // that ended it, if any.
  template <class Pred>
  Error driveUntil(Pred pred) {
    while (true) {
      if (!finished_) {
        int running = 0;
        curl_multi_perform(unit_->multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(unit_->multi, &left)) {
          if (msg->msg == CURLMSG_DONE) {
            finished_ = true;
            result_ = msg->data.result;
          }
        }
        noteTcpUp();
        noteProgress();
      }
      if (finished_) {
        if (result_ != CURLE_OK && !failure_) failure_ = curlFailure(result_);
        if (failure_) {
          // What arrived before the failure is still handed out first (a
          // stream's head and events, then its failure on the next read).
          if (pred()) return Error();
          return failure_;
        }
        return Error();
      }
      if (pred()) return Error();
      if (Error stop = stopReason()) {
        abort(stop);
        return stop;
      }
      curl_multi_poll(unit_->multi, nullptr, 0, pollTimeoutMs(), nullptr);
    }
  }

  void requestClose() {
    closed_ = true;
    waker_->wake();
  }

  // Ends an unfinished transfer now, which closes its connection. Only for
  // the thread that may drive the transfer.
  void abortNow() {
    if (!finished_) abort(Error(failText("stream closed")));
  }

  HttpResponse& response() { return resp_; }
  // Whether the only failure came after a complete reply head, while its
  // body was being read to be dropped: the status then still stands.
  bool failedAfterHead() const { return failedAfterHead_; }
  bool headersDone() const { return headersDone_; }
  std::string& buffer() { return buffer_; }
  bool finished() const { return finished_; }

 private:
  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    t->headersDone_ = true;
    t->bodyBytes_ += len;
    const size_t limit = t->req_.replyLimit;
    if (limit && t->bodyBytes_ > limit) return t->refuseOversized("reply body", limit);
    if (t->streaming_)
      t->buffer_.append(data, len);
    else if (t->sink_)
      t->sink_->append(data, len);
    return len;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->headerBytes_ += size * n;
    if (t->headerBytes_ > kReplyHeaderLimit) return t->refuseOversized("reply header", kReplyHeaderLimit);
    std::string_view line(data, size * n);
    if (startsWith(line, "HTTP/")) {
      t->resp_.headers.clear();
      t->resp_.status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) t->resp_.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
      if (t->resp_.status >= 200) t->headersDone_ = true;
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        t->resp_.headers.emplace_back(std::string(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    }
    return size * n;
  }

  // Every socket libcurl opens for this transfer, before it connects.
  static int onSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(self)->sockets_.push_back(fd);
    return CURL_SOCKOPT_OK;
  }

  // Called once the connection (TLS included) is up or reused, before the request goes out.
  static int onConnected(void* self, char*, char*, int, int localPort) {
    auto* t = static_cast<Transfer*>(self);
    t->connected_ = true;
    t->findSocket(localPort);
    // A fresh attempt (libcurl may send again on a new connection) starts
    // its own count and its own clock.
    t->accepted_ = 0;
    t->sourceEnded_ = false;
    t->bodyDoneAt_.reset();
    t->unit_->resetOnClose = t->req_.source != nullptr;
    t->checkpointBytes_ = 0;
    t->checkpointAt_ = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
  }

  // The connection's socket: one libcurl just made (matched by the local
  // port it reports), else the one the unit kept from an earlier exchange.
  void findSocket(int localPort) {
    auto portOf = [](int fd) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
      if (local.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port));
      if (local.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port));
      return -1;
    };
    for (int fd : sockets_) {
      if (portOf(fd) == localPort) {
        unit_->fd = fd;
        return;
      }
    }
    if (unit_->fd >= 0 && portOf(unit_->fd) != localPort) unit_->fd = -1;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string why;
    long long got = t->req_.source->read(buf, size * n, why);
    if (got == 0) t->sourceEnded_ = true;
    if (got < 0) {
      t->failure_ = Error(t->failText(why.empty() ? "reading the request body failed" : why));
      return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(got);
  }

  // libcurl asks this before sending the body again on a fresh connection.
  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    return t->req_.source->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  }

  Error stopReason() {
    if (Error ended = ctx_.err()) return ended.retold(failText(ended.text()));
    if (closed_) return Error(failText("stream closed"));
    if (Error stalled = stallReason()) return stalled;
    if (tlsDeadline_ && !connected_ && std::chrono::steady_clock::now() >= *tlsDeadline_)
      return Error(failText("TLS handshake not finished within " +
                            std::to_string(pool_.settings().tlsHandshakeTimeout.count()) + " ms"),
                   ErrorKind::TlsImpossible);
    return Error();
  }

  // libcurl's connect limit covers TCP and TLS together; the handshake on its
  // own gets a shorter one, counted from the moment TCP is up. That moment is
  // read off the sockets libcurl made for this transfer after each perform
  // call: a connect in progress is one of the events poll wakes for. (libcurl
  // reports its own connect time only once TLS is up as well.)
  void noteTcpUp() {
    if (!https_ || connected_ || tlsDeadline_) return;
    for (int fd : sockets_) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        tlsDeadline_ = std::chrono::steady_clock::now() + pool_.settings().tlsHandshakeTimeout;
        return;
      }
    }
  }

  // What the server has taken of the body: what libcurl wrote into the
  // socket less what the socket still holds unacknowledged. Bytes merely
  // queued in our own kernel are not progress: a server that stopped reading
  // leaves them there.
  void noteProgress() {
    if (!req_.stallLimited || !connected_) return;
    curl_off_t written = 0;
    curl_easy_getinfo(unit_->easy, CURLINFO_SIZE_UPLOAD_T, &written);
    int queued = 0;
    if (unit_->fd < 0 || ::ioctl(unit_->fd, SIOCOUTQ, &queued) != 0) queued = 0;
    std::int64_t taken = std::max<std::int64_t>(0, static_cast<std::int64_t>(written) - queued);
    if (taken > accepted_) {
      accepted_ = taken;
      if (req_.source && req_.source->progress) req_.source->progress(accepted_);
    }
    const std::int64_t size = req_.source ? req_.source->size : 0;
    bool bodyTaken = size >= 0 ? accepted_ >= size : sourceEnded_ && queued == 0;
    if (bodyTaken && !bodyDoneAt_) {
      bodyDoneAt_ = std::chrono::steady_clock::now();
      unit_->resetOnClose = false;
    }
    if (headersDone_ && !headAt_) {
      headAt_ = std::chrono::steady_clock::now();
      replyCheckpointAt_ = *headAt_;
      replyCheckpointBytes_ = bodyBytes_;
    }
  }

  // A transfer that keeps moving is never cut off; one that stops is. The
  // body's rule holds until the server has taken all of it, whatever it has
  // answered meanwhile: a server that replies at once and then trickles its
  // reply must not hold an upload it never reads.
  Error stallReason() {
    if (!req_.stallLimited || !connected_) return Error();
    const PoolSettings& s = pool_.settings();
    const auto now = std::chrono::steady_clock::now();
    const std::string window = std::to_string(s.stallWindow.count()) + " ms";
    if (!bodyDoneAt_) {
      if (accepted_ - checkpointBytes_ >= s.stallFloorBytes) {
        checkpointBytes_ = accepted_;
        checkpointAt_ = now;
      } else if (now - checkpointAt_ >= s.stallWindow) {
        return Error(failText("the server took fewer than " + std::to_string(s.stallFloorBytes) +
                              " bytes of the body in " + window),
                     ErrorKind::Timeout);
      }
    }
    if (headAt_) {
      if (static_cast<std::int64_t>(bodyBytes_ - replyCheckpointBytes_) >= s.stallFloorBytes) {
        replyCheckpointBytes_ = bodyBytes_;
        replyCheckpointAt_ = now;
      } else if (now - replyCheckpointAt_ >= s.stallWindow) {
        failedAfterHead_ = bodyTaken();
        return Error(failText("the reply stalled for " + window), ErrorKind::Timeout);
      }
      return Error();
    }
    if (bodyDoneAt_ && now - *bodyDoneAt_ >= s.stallWindow)
      return Error(failText("no reply within " + window + " after the body was taken"), ErrorKind::Timeout);
    return Error();
  }

  // A status answered before the server took the whole body is no outcome:
  // the server may not have stored what was sent.
  bool bodyTaken() const { return !req_.source || !req_.stallLimited || bodyDoneAt_.has_value(); }

  int pollTimeoutMs() {
    long curlMs = -1;
    curl_multi_timeout(unit_->multi, &curlMs);
    long long ms = curlMs < 0 ? INT_MAX : curlMs;
    // The server's taking of the body shows in no event we could wait for:
    // look again a few times a second while a stall-limited transfer runs.
    if (req_.stallLimited && connected_) ms = std::min<long long>(ms, kProgressLookMs);
    ms = std::min(ms, msUntilDeadline(ctx_, INT_MAX));
    if (tlsDeadline_ && !connected_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*tlsDeadline_ - std::chrono::steady_clock::now()).count();
      ms = std::min<long long>(ms, std::max<long long>(left, 0));
    }
    return static_cast<int>(std::max<long long>(ms, 0));
  }

  // Fails the transfer from inside a callback: a count other than the one
  // handed in makes libcurl stop with a write error, which this failure replaces.
  size_t refuseOversized(const char* what, size_t limit) {
    noteProgress();  // how much of the body is taken, as of now
    if (headersDone_) failedAfterHead_ = bodyTaken();
    failure_ = Error(failText(std::string(what) + " larger than " + std::to_string(limit) + " bytes"),
                     ErrorKind::ReplyTooLarge);
    return 0;
  }

  void abort(const Error& why) {
    if (added_) {
      curl_multi_remove_handle(unit_->multi, unit_->easy);
      added_ = false;
    }
    finished_ = true;
    failure_ = why;
  }

  std::string failText(const std::string& reason) const { return req_.method + " " + req_.url + ": " + reason; }

  Error curlFailure(CURLcode code) {
    long osErrno = 0;
    curl_easy_getinfo(unit_->easy, CURLINFO_OS_ERRNO, &osErrno);
    std::string reason = errbuf_[0] ? errbuf_ : curl_easy_strerror(code);
    return Error(failText(reason), ErrorKind::Other, ErrorCause{static_cast<int>(code), static_cast<int>(osErrno)});
  }

  ConnectionPool& pool_;
  Context ctx_;
  TransferRequest req_;
  std::optional<std::chrono::steady_clock::time_point> tlsDeadline_;
  std::vector<int> sockets_;
  std::unique_ptr<ConnectionPool::Unit> unit_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t cancelId_ = 0;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  bool https_ = false;
  bool added_ = false;
  bool finished_ = false;
  bool headersDone_ = false;
  bool connected_ = false;
  bool streaming_ = false;
  bool failedAfterHead_ = false;
  bool sourceEnded_ = false;
  static constexpr long long kProgressLookMs = 200;
  std::int64_t accepted_ = 0;
  std::int64_t checkpointBytes_ = 0;
  std::chrono::steady_clock::time_point checkpointAt_;
  std::optional<std::chrono::steady_clock::time_point> bodyDoneAt_, headAt_;
  size_t replyCheckpointBytes_ = 0;
  std::chrono::steady_clock::time_point replyCheckpointAt_;
  size_t headerBytes_ = 0;
  size_t bodyBytes_ = 0;
  std::atomic<bool> closed_{false};
  CURLcode result_ = CURLE_OK;
  Error failure_;
  HttpResponse resp_;
  std::string* sink_ = nullptr;
  std::string buffer_;
};

namespace {

class CurlResponseStream : public ResponseStream {
 public:
  explicit CurlResponseStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  long long read(char* buf, size_t len) override {
    std::lock_guard<std::mutex> lk(readMu_);
    if (!error_.empty()) return -1;
    std::string& b = t_->buffer();
    if (b.empty()) {  // also once finished: a failure must not read as the normal end
      if (Error err = t_->driveUntil([&] { return !b.empty(); })) {
        error_ = err.text();
        if (b.empty()) return -1;
      }
    }
    if (b.empty()) return 0;
    size_t n = std::min(len, b.size() - offset_);
    std::memcpy(buf, b.data() + offset_, n);
    offset_ += n;
    if (offset_ == b.size()) {
      b.clear();
      offset_ = 0;
    }
    return static_cast<long long>(n);
  }

  std::string error() const override { return error_; }
  void close() override {
    t_->requestClose();
    // With no read in progress, nobody would notice the request: let the
    // connection go now rather than when the last owner drops the stream.
    std::unique_lock<std::mutex> lk(readMu_, std::try_to_lock);
    if (lk.owns_lock()) t_->abortNow();
  }

 private:
  std::mutex readMu_;
  std::unique_ptr<Transfer> t_;
  size_t offset_ = 0;
  std::string error_;
};

}  // namespace

ConnectionPool::ConnectionPool(PoolSettings settings) : settings_(settings) {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<ConnectionPool::Unit> ConnectionPool::acquire(const std::string& hostKey) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Newest first: the warmest connection to the same host.
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i]->hostKey == hostKey) {
        auto u = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<long>(i));
        return u;
      }
    }
  }
  auto u = std::make_unique<Unit>();
  u->hostKey = hostKey;
  return u;
}

void ConnectionPool::release(std::unique_ptr<Unit> unit) {
  std::unique_ptr<Unit> dropped;
  std::lock_guard<std::mutex> lk(mu_);
  size_t sameHost = 0;
  for (auto& u : idle_)
    if (u->hostKey == unit->hostKey) ++sameHost;
  if (sameHost >= settings_.maxIdlePerHost) return;  // unit freed here, closing its connection
  idle_.push_back(std::move(unit));
  if (idle_.size() > settings_.maxIdle) idle_.erase(idle_.begin());
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return idle_.size();
}

Result<HttpResponse> ConnectionPool::perform(const Context& ctx, const TransferRequest& req, std::string* replyBody) {
  Result<HttpResponse> out;
  if (replyBody) replyBody->clear();
  Transfer t(*this, ctx, req);
  if ((out.err = t.start(replyBody, false))) return out;
  if ((out.err = t.driveUntil([] { return false; }))) {
    // The reply to drop turned out too long or stalled: its connection goes,
    // what the server answered stays the outcome.
    if (!(req.statusDecides && t.failedAfterHead() && t.response().status >= 200)) return out;
    out.err = Error();
  }
  return t.response();
}

Result<ConnectionPool::Opened> ConnectionPool::open(const Context& ctx, const TransferRequest& req) {
  auto t = std::make_unique<Transfer>(*this, ctx, req);
  if (Error err = t->start(nullptr, true)) return err;
  if (Error err = t->driveUntil([&] { return t->headersDone(); })) return err;
  Opened opened;
  opened.head = t->response();
  opened.stream = std::make_shared<CurlResponseStream>(std::move(t));
  return opened;
}

std::string hostKeyOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string key;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (scheme && host) key = std::string(scheme) + "://" + host + ":" + (port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

}  // namespace qf
