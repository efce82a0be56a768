// libcurl transfers over one pool of reusable connections, shared by the
// regular exchanges (8 s each) and the event stream (no overall limit).
//
// Each pooled unit is a multi handle with one easy handle and at most one
// cached connection. A transfer runs on its caller's thread, waiting in
// curl_multi_poll, so a cancelled context can wake it at once with
// curl_multi_wakeup instead of waiting for libcurl's next progress tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"

namespace qf {

struct TransferRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  const std::string* body = nullptr;  // in-memory body, or
  BodySource* source = nullptr;       // a streamed one
  bool bounded = true;                // the regular client's 8 s limit
  // In place of the overall limit: fails only when the transfer stops
  // moving (see PoolSettings::stallWindow). For uploads, which on a real
  // link take as long as their size needs.
  bool stallLimited = false;
  // The reply is read only to be dropped, and its status is the outcome:
  // once the head has come and the server has taken the whole request body,
  // a reply body over replyLimit or one that stalls closes the connection
  // but leaves the status standing.
  bool statusDecides = false;
  // The largest reply body taken; a longer one fails the exchange as
  // ReplyTooLarge. 0 only for the event stream, whose reader
  // bounds what it holds itself.
  size_t replyLimit = 0;
};

struct PoolSettings {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds tlsHandshakeTimeout{4000};
  std::chrono::milliseconds exchangeTimeout{8000};
  // A stall-limited transfer fails when fewer than stallFloorBytes are
  // taken by the server within stallWindow (body bytes until it has taken
  // the whole body, whatever it answered meanwhile; reply bytes as well once
  // the head is there), or when no reply head comes within stallWindow after
  // the server took the last body byte.
  std::chrono::milliseconds stallWindow{8000};
  std::int64_t stallFloorBytes = 1024;
  long keepAliveSeconds = 30;
  size_t maxIdle = 100;
  size_t maxIdlePerHost = 20;
  bool insecureTLS = false;
  std::string caBundle;  // a file of trusted certificates in place of the system's; "" for the default
  std::string caPath;    // a folder of hashed certificates; "" for the default
};

class ConnectionPool {
 public:
  explicit ConnectionPool(PoolSettings settings);
  ~ConnectionPool();

  // The whole exchange; the reply body is collected into replyBody, or read
  // and dropped when it is null.
  Result<HttpResponse> perform(const Context& ctx, const TransferRequest& req, std::string* replyBody);
  // Returns once the reply's header has arrived; the body is read from the stream.
  struct Opened {
    HttpResponse head;
    std::shared_ptr<ResponseStream> stream;
  };
  Result<Opened> open(const Context& ctx, const TransferRequest& req);

  size_t idleCount() const;
  const PoolSettings& settings() const { return settings_; }

  struct Unit;
  std::unique_ptr<Unit> acquire(const std::string& hostKey);
  void release(std::unique_ptr<Unit> unit);

 private:
  PoolSettings settings_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Unit>> idle_;  // oldest first
};

// "scheme://host:port" of a URL; "" when it does not parse.
std::string hostKeyOf(const std::string& url);

}  // namespace qf
