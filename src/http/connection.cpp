// One connection's life: wait for a request, read its head under the header
// deadline, run the handler, complete the answer, and decide whether the
// connection carries another request.
#include <exception>
#include <string>

#include "base/log.h"
#include "http/body_reader.h"
#include "http/conn_io.h"
#include "http/request_head.h"
#include "http/response_writer.h"
#include "http/server_impl.h"
#include "http/status_text.h"

namespace qf::http {

namespace {

using Clock = std::chrono::steady_clock;

// What the handler left of a request body is read and dropped after its
// answer, so the connection can be reused: up to this size, and only while it
// keeps coming. A body larger or slower ends the connection instead; an
// answer never waits on a body it did not need.
constexpr size_t kMaxDrainBytes = 256 * 1024;
constexpr auto kMaxDrainTime = std::chrono::milliseconds(500);

enum class HeadRead { Ok, Timeout, Closed, TooLarge };

// Reads until the whole head is buffered; headLen is its size.
HeadRead readHead(ConnIO& io, Clock::time_point deadline, size_t maxBytes, size_t& headLen) {
  size_t scanned = 0;
  for (;;) {
    // Blank lines before a request line are tolerated and dropped.
    std::string_view b = io.buffered();
    size_t skip = 0;
    while (skip < b.size()) {
      if (b[skip] == '\n') skip += 1;
      else if (b[skip] == '\r' && skip + 1 < b.size() && b[skip + 1] == '\n') skip += 2;
      else break;
    }
    if (skip) {
      io.consume(skip);
      b = io.buffered();
      scanned = 0;
    }
    if (size_t end = findHeadEnd(b, scanned)) {
      if (end > maxBytes) return HeadRead::TooLarge;
      headLen = end;
      return HeadRead::Ok;
    }
    if (b.size() > maxBytes) return HeadRead::TooLarge;
    switch (io.fill(deadline)) {
      case ConnIO::Fill::Data: break;
      case ConnIO::Fill::Timeout: return HeadRead::Timeout;
      case ConnIO::Fill::Closed: return HeadRead::Closed;
    }
  }
}

// The answer to a request that never reaches a handler; the connection ends
// after it.
void sendRefusal(ConnIO& io, int status, const std::string& reason) {
  std::string text = std::to_string(status) + " " + statusText(status);
  std::string body = reason.empty() ? text : text + ": " + reason;
  std::string head = "HTTP/1.1 " + text +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  io.sendAll({head, body});
  io.lingerBeforeClose();
}

// A handler that throws loses its answer and its connection; the server
// goes on.
bool runHandler(const Handler& handler, Request& req, ResponseWriter& w) {
  try {
    handler(req, w);
    return true;
  } catch (const std::exception& e) {
    logf("http: handler for %s %s from %s failed: %s", req.method.c_str(), req.path.c_str(),
         req.remoteAddr.c_str(), e.what());
  } catch (...) {
    logf("http: handler for %s %s from %s failed", req.method.c_str(), req.path.c_str(), req.remoteAddr.c_str());
  }
  return false;
}

// Serves one request whose first bytes have arrived. True when the
// connection may carry another.
bool serveRequest(Server::Impl& srv, const std::shared_ptr<ConnState>& c, ConnIO& io,
                  Clock::time_point headerDeadline, const Context& ctx) {
  size_t headLen = 0;
  switch (readHead(io, headerDeadline, srv.opts.maxHeaderBytes, headLen)) {
    case HeadRead::Ok: break;
    case HeadRead::Timeout:
    case HeadRead::Closed: return false;
    case HeadRead::TooLarge:
      sendRefusal(io, 431, "");
      return false;
  }
  Request req;
  RequestFraming framing;
  HeadError refused = parseRequestHead(io.buffered().substr(0, headLen), req, framing);
  io.consume(headLen);
  if (refused.status) {
    sendRefusal(io, refused.status, refused.reason);
    return false;
  }
  if (framing.unknownExpectation) {
    sendRefusal(io, 417, "");
    return false;
  }
  req.remoteAddr = c->remoteAddr;
  req.ctx = ctx;

  BodyReader body(io, framing.body, framing.length, srv.opts.idleTimeout);
  Exchange exchange{io, body, req.proto == "HTTP/1.1", req.method == "HEAD", framing.wantsClose,
                    framing.expectContinue, c->gone, srv.closing};
  ConnResponseWriter w(exchange);
  if (framing.expectContinue) body.setBeforeFirstRead([&w] { w.sendContinue(); });
  req.bodyReader = [&body](char* buf, size_t len) { return body.read(buf, len); };

  auto watchId = srv.watcher.watch(c->fd, [c, ctx](DisconnectWatcher::Hangup how) {
    if (how == DisconnectWatcher::Hangup::Full) c->gone = true;
    ctx.cancel();
  });
  srv.beginHandler(*c);
  bool handled = runHandler(srv.handler, req, w);
  srv.watcher.unwatch(c->fd, watchId);
  ctx.cancel();
  if (!handled) return false;

  bool keep = w.finish();
  if (!body.finished()) {
    if (keep) keep = body.discardUpTo(kMaxDrainBytes, Clock::now() + kMaxDrainTime);
    // The client may still be sending the body; let it see the answer
    // rather than a reset.
    if (!keep && !c->gone) io.lingerBeforeClose();
  }
  return keep;
}

}  // namespace

void serveConnection(Server::Impl& srv, const std::shared_ptr<ConnState>& c) {
  ConnIO io(c->fd, srv.opts.idleTimeout, &c->waitingSince);
  bool first = true;
  for (;;) {
    // The first request must arrive within the header limit; later ones may
    // take the idle limit to start, then get the header limit to finish.
    if (io.buffered().empty()) {
      auto waitUntil = first ? c->acceptedAt + srv.opts.headerTimeout : Clock::now() + srv.opts.idleTimeout;
      if (io.fill(waitUntil) != ConnIO::Fill::Data) return;
    }
    Context ctx = Context::background();
    if (!srv.beginRequest(*c, ctx)) return;
    auto headerDeadline = (first ? c->acceptedAt : Clock::now()) + srv.opts.headerTimeout;
    first = false;
    if (!serveRequest(srv, c, io, headerDeadline, ctx)) return;
    if (!srv.endRequest(*c)) return;
  }
}

}  // namespace qf::http
