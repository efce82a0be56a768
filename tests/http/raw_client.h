// A small HTTP/1.1 client over a raw loopback socket, so tests control every
// byte on the wire and see exactly what the server sends back. Every wait is
// bounded.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace qf::http::test {

using namespace std::chrono_literals;

struct RawResponse {
  std::string proto;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  void shutdownWrite();
  void close();

  // Reads a status line and headers (interim 1xx answers included).
  std::optional<RawResponse> readHead(std::chrono::milliseconds timeout = 5s);
  // Reads a whole answer; without a body for HEAD requests.
  std::optional<RawResponse> readResponse(bool forHead = false, std::chrono::milliseconds timeout = 5s);
  // The next chunk of a chunked body; "" at its end, nullopt on error or timeout.
  std::optional<std::string> readChunk(std::chrono::milliseconds timeout = 5s);
  // True when the server closed the connection (end of stream or reset)
  // within the timeout; any bytes that arrive first are kept in `leftover`.
  bool waitClosed(std::chrono::milliseconds timeout = 5s);
  // Everything until the server closes.
  std::string readUntilClose(std::chrono::milliseconds timeout = 5s);

  std::string leftover() const { return buf_; }

 private:
  enum class Fill { Data, Timeout, Closed };
  Fill fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);
  bool readExactly(size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

// One request, one answer, on a fresh connection.
std::optional<RawResponse> roundTrip(int port, const std::string& request, bool forHead = false);

// A loopback connection to port under way (non-blocking); -1 on failure.
int connectNonBlocking(int port);

// The plainest request: "GET /" with a Host header and nothing else.
inline constexpr char kGet[] = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

// Milliseconds gone since `start`.
inline long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Waits (bounded) until pred() holds; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace qf::http::test
