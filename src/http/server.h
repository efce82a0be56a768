// A small HTTP/1.1 server for the loopback panel on libmicrohttpd, in the
// library's thread-per-connection mode: each connection's thread (a small
// stack, the head parsed in the connection's fixed memory pool) may block in
// the library's callbacks, so body and answer pass between it and the
// handler's thread through one plain hand-over with bounded buffers, and
// nothing is ever suspended. Chosen over the epoll thread with suspend/resume
// because it needs no suspension hand-shake and no resume before the stop,
// and answers as fast while uploads and streams run; a browser's few hundred
// idle connections cost only idle threads. One watcher thread adds what the
// library lacks: the head deadline counted from a head's first byte,
// hang-ups of waiting requests, and room for newcomers past the limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tcp_listen.h"

namespace qf::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, matched without regard to case; "" when absent.
std::string headerValue(const Headers& h, std::string_view name);

class Request {
 public:
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request target, e.g. "/api/logs?limit=5"
  std::string path;       // percent-decoded path of the target
  std::string rawQuery;   // the part after "?", undecoded
  std::string proto;      // "HTTP/1.1"
  Headers headers;        // in arrival order, names as sent
  std::string remoteAddr; // "127.0.0.1:54321"
  std::string host;       // the Host header (or the target's authority)
  long long contentLength = -1;  // -1 when unknown (chunked)
  // Ends when the client disconnects or the server shuts down.
  Context ctx = Context::background();

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  // First value of a query parameter, decoded ("+" is a blank); "" when absent.
  std::string queryParam(std::string_view name) const;
  bool hasQueryParam(std::string_view name) const;

  // Reads the body as it arrives: up to len bytes, 0 at its end, -1 on
  // failure or disconnect.
  long long readBody(char* buf, size_t len);
  // Reads the body up to its end or to `limit` bytes; the rest stays unread.
  // False when reading failed (a broken or cut-short body).
  bool readBodyPrefix(std::string& out, size_t limit);

  std::function<long long(char*, size_t)> bodyReader;  // set by the server
};

// Used by the handler's own thread only. Headers go as they stand at
// writeHeader() (or the first write); later changes are ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces every value of the header.
  virtual void setHeader(const std::string& name, const std::string& value) = 0;
  virtual void deleteHeader(const std::string& name) = 0;
  virtual std::string getHeader(const std::string& name) const = 0;
  // Fixes the status (once); without it the first write sends 200.
  virtual void writeHeader(int status) = 0;
  // Body bytes: small answers go with a length when the handler returns,
  // after a flush() the rest is streamed. False once the client is gone.
  virtual bool write(std::string_view data) = 0;
  virtual bool flush() = 0;
  virtual bool headerWritten() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The standard plain-text error: status, "Content-Type" "text/plain;
// charset=utf-8", "X-Content-Type-Options" "nosniff", body = message + "\n".
void plainError(ResponseWriter& w, int status, const std::string& message);

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{5000};  // whole request header
  // Between keep-alive requests, and the longest a body or an answer may
  // make no progress.
  std::chrono::milliseconds idleTimeout{120000};
  // Sizes each connection's memory pool, where the library parses the head
  // (and refuses one that does not fit): a connection holds no more.
  size_t maxHeaderBytes = 32 * 1024;
  // Also kept below the descriptor limit. Past it, each newcomer frees a
  // slot held without use, the longest-held first.
  size_t maxConnections = 512;
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  // Shuts down at once (no grace), and waits for every handler to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections accepted on listenFd until shutdown(); no error after
  // a shutdown. It owns the listener and closes it (at once when called
  // after shutdown()): callers must not.
  Error serve(int listenFd);
  // Stops accepting, closes idle connections, ends event streams (answers
  // streamed without a length, which have no end to wait for) at once, lets
  // other requests in progress run up to `grace`, then cancels their
  // contexts and shuts their sockets down.
  // Returns when every answer has gone (for handlers that ignore their
  // context, a second after the grace; they then write to nobody). Error of
  // kind Timeout: the grace ran out. Idempotent; not from a handler.
  Error shutdown(std::chrono::milliseconds grace);

  size_t openConnections() const;  // for tests and benchmarks

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::http
