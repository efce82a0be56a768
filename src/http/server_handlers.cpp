// Running a request's handler: on a worker thread of ours, watched for the
// client going away, or at once on the library's thread for the answers that
// only read memory; a handler that throws loses its answer and its
// connection, never the server.
#include <exception>

#include "base/log.h"
#include "http/server_impl.h"

namespace qf::http {

namespace {
using Clock = std::chrono::steady_clock;
}

void Server::Impl::startHandler(const std::shared_ptr<Exchange>& self) {
  Exchange& x = *self;
  x.req.ctx = Context::background().withCancel();
  {
    std::lock_guard<std::mutex> lk(mu);
    // Looked at together with the insertion: once shutdown has found no
    // handler running, none starts, so none can suspend a connection of a
    // daemon that is stopping.
    if (closing) {
      std::lock_guard<std::mutex> g(x.mu);
      x.handlerFailed = true;
      return;
    }
    running.insert(self);
  }
  Context ctx = x.req.ctx;
  // Watched until the request ends, not only while the handler runs: a
  // body still arriving after the handler has returned is the client's to
  // finish, and a client that stops sending before its end holds the
  // connection for nothing (the library may miss that end of stream).
  x.watchId = watcher.watch(x.fd, [this, self, ctx](DisconnectWatcher::Hangup how) {
    if (how == DisconnectWatcher::Hangup::Full) self->gone = true;
    self->readClosed = true;
    {
      std::lock_guard<std::mutex> lk(self->mu);
      self->cv.notify_all();
    }
    ctx.cancel();
    if (self->handlerReturned) wakeKeeper();
  });
  if (workers.run([this, self] {
        runHandler(*self);
        handlerEnded(self);
      }))
    return;
  if (std::uint64_t id = x.watchId.exchange(0)) watcher.unwatch(x.fd, id);
  {
    std::lock_guard<std::mutex> lk(x.mu);
    x.handlerFailed = true;
  }
  handlerEnded(self);
}

void Server::Impl::answerAtOnce(Exchange& x) {
  x.atOnce = true;
  ExchangeWriter w(x, closing);
  x.req.bodyReader = [](char*, size_t) { return 0LL; };
  if (callHandler(x, w)) {
    w.finish();
    return;
  }
  std::lock_guard<std::mutex> lk(x.mu);
  x.handlerFailed = true;
}

bool Server::Impl::callHandler(Exchange& x, ExchangeWriter& w) {
  // A handler that throws loses its answer and its connection; the server
  // goes on.
  try {
    handler(x.req, w);
    return true;
  } catch (const std::exception& e) {
    logf("http: handler for %s %s from %s failed: %s", x.req.method.c_str(), x.req.path.c_str(),
         x.req.remoteAddr.c_str(), e.what());
  } catch (...) {
    logf("http: handler for %s %s from %s failed", x.req.method.c_str(), x.req.path.c_str(),
         x.req.remoteAddr.c_str());
  }
  return false;
}

void Server::Impl::runHandler(Exchange& x) {
  ExchangeWriter w(x, closing);
  x.req.bodyReader = [&x](char* buf, size_t len) { return x.readBody(buf, len); };
  bool handled = callHandler(x, w);
  x.req.ctx.cancel();
  if (handled) {
    w.finish();
  } else {
    std::unique_lock<std::mutex> lk(x.mu);
    x.handlerFailed = true;
    x.cv.notify_all();
    x.wakeLibrary(lk);
  }
  // From here on only the client holds the request up: it has yet to take
  // the answer, or to finish a body nobody reads.
  x.waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  x.handlerReturned = true;
  if (x.readClosed && !x.bodyEnded) wakeKeeper();
}

void Server::Impl::handlerEnded(const std::shared_ptr<Exchange>& x) {
  std::lock_guard<std::mutex> lk(mu);
  running.erase(x);
  if (closing) cv.notify_all();
}

}  // namespace qf::http
