/*
 * Sends raw bytes over a loopback socket and takes the answers apart by hand. Received bytes enter
 * buf_ through fill(), and readLine() and readExactly() take them from its front; the head, chunk
 * and body readers are built on those two. Bytes beyond the current answer stay in buf_ for the
 * next call, so calls must follow the order on the wire, such as readHead() before readChunk().
 * Deadlines are points in time, so the steps of a read share one budget.
 */
#include "http/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/strings.h"

namespace qf::http::test {

using Clock = std::chrono::steady_clock;

// The first match wins, in the order received. A missing header and an empty one both give "", and
// hasHeader() tells them apart.
std::string RawResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldAscii(k, name)) return v;
  return "";
}

bool RawResponse::hasHeader(const std::string& name) const {
  for (const auto& kv : headers)
    if (equalFoldAscii(kv.first, name)) return true;
  return false;
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection leaves fd_ at -1, which is what connected() tests. If socket() itself
  // failed, connect() fails on -1 as well and ends up here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) close();
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless, which the destructor relies on after an explicit close(); the
  // number may by then belong to another descriptor.
  fd_ = -1;
}

bool RawClient::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Closes the sending direction alone: the server sees the end of the stream, while its answer can
// still be read.
void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

RawClient::Fill RawClient::fill(Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of an early timeout. It is worked out
    // anew each round, so interrupted calls do not extend the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fill::Timeout;
    // poll() ignores a negative descriptor, so after close() this waits out the time and reports
    // Timeout, not Closed.
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r == 0) return Fill::Timeout;
    if (r < 0 && errno == EINTR) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream (0) and errors such as a reset (-1) count as closed alike.
    if (n <= 0) return Fill::Closed;
    buf_.append(tmp, static_cast<size_t>(n));
    return Fill::Data;
  }
}

std::optional<std::string> RawClient::readLine(Clock::time_point deadline) {
  for (;;) {
    // Looks in buf_ before waiting, so lines that arrived together need no further read. An
    // unfinished line stays in buf_ on timeout.
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return line;
    }
    if (fill(deadline) != Fill::Data) return std::nullopt;
  }
}

bool RawClient::readExactly(size_t n, std::string& out, Clock::time_point deadline) {
  while (buf_.size() < n)
    if (fill(deadline) != Fill::Data) return false;
  out = buf_.substr(0, n);
  buf_.erase(0, n);
  return true;
}

std::optional<RawResponse> RawClient::readHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto statusLine = readLine(deadline);
  if (!statusLine) return std::nullopt;
  RawResponse r;
  size_t sp1 = statusLine->find(' ');
  if (sp1 == std::string::npos) return std::nullopt;
  r.proto = statusLine->substr(0, sp1);
  // atoi() stops at the blank before the reason: "HTTP/1.1 200 OK" gives 200.
  r.status = std::atoi(statusLine->c_str() + sp1 + 1);
  for (;;) {
    auto line = readLine(deadline);
    if (!line) return std::nullopt;
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    r.headers.emplace_back(line->substr(0, colon), trimSpace(line->substr(colon + 1)));
  }
  r.chunked = equalFoldAscii(r.header("Transfer-Encoding"), "chunked");
  return r;
}

std::optional<std::string> RawClient::readChunk(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto sizeLine = readLine(deadline);
  if (!sizeLine) return std::nullopt;
  // The size is hexadecimal, so "1a" means 26 bytes, and parsing stops at a ";" that starts an
  // extension. The last chunk has size 0, which yields the empty string.
  size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
  std::string data;
  if (!readExactly(size, data, deadline)) return std::nullopt;
  auto end = readLine(deadline);  // the CRLF after the data, or the end of the trailer
  if (!end || !end->empty()) return std::nullopt;
  return data;
}

std::optional<RawResponse> RawClient::readResponse(bool forHead, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::optional<RawResponse> r;
  // Interim 1xx answers carry no body and are followed by the real one, so they are skipped.
  do {
    r = readHead(timeout);
    if (!r) return std::nullopt;
  } while (r->status >= 100 && r->status < 200);
  // These answers never have a body, even if their headers announce a length.
  if (forHead || r->status == 204 || r->status == 304) return r;
  if (r->chunked) {
    for (;;) {
      // The remaining time may be zero or less; chunks already in buf_ are still returned then,
      // because readLine() looks there first.
      auto chunk = readChunk(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!chunk) return std::nullopt;
      if (chunk->empty()) break;
      r->body += *chunk;
    }
  } else if (r->hasHeader("Content-Length")) {
    if (!readExactly(std::stoul(r->header("Content-Length")), r->body, deadline)) return std::nullopt;
  } else {
    // With neither chunks nor a length, the body runs until the server closes.
    while (fill(deadline) == Fill::Data) {
    }
    r->body = std::move(buf_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    buf_.clear();
  }
  return r;
}

bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    switch (fill(deadline)) {
      case Fill::Closed: return true;
      case Fill::Timeout: return false;
      // The end of the stream is seen only after the bytes before it have been read, so data is
      // collected and the wait goes on.
      case Fill::Data: break;
    }
  }
}

std::string RawClient::readUntilClose(std::chrono::milliseconds timeout) {
  waitClosed(timeout);
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

std::optional<RawResponse> roundTrip(int port, const std::string& request, bool forHead) {
  RawClient c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.readResponse(forHead);
}

int connectNonBlocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS, so the caller may get a descriptor that
  // is not connected yet. The caller owns it and has to close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qf::http::test
