// A GET whose answer is read while it arrives, for event streams: the test
// waits for the status, for text in the body, or for the end, and can hang
// up at any moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/http_client.h"

namespace qf::test {

class HttpStream {
 public:
  // Starts the request on a thread of its own.
  explicit HttpStream(const std::string& url, const Headers& headers = {});
  ~HttpStream();  // hangs up and joins
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // The status once the answer's head has arrived; 0 when the exchange
  // failed or the time passed first.
  long waitForStatus(std::chrono::milliseconds timeout);
  // True once the body holds `needle` somewhere after `from`.
  bool waitForText(std::string_view needle, std::chrono::milliseconds timeout, size_t from = 0);
  // True once the answer has ended (the server finished or the exchange failed).
  bool waitForEnd(std::chrono::milliseconds timeout);

  std::string body() const;
  Headers headers() const;
  bool ended() const;
  qf::Error error() const;  // the transport failure after the end, if any

  // Hangs up now; the server sees the connection close.
  void close();

 private:
  struct Sink;
  void run(std::string url, Headers headers);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  long status_ = 0;
  bool headDone_ = false;
  bool ended_ = false;
  bool stop_ = false;
  Headers headers_;
  std::string body_;
  qf::Error error_;
  void* multi_ = nullptr;  // the CURLM handle, for waking it from close()
  std::thread thread_;
};

}  // namespace qf::test
