#include "drive/rclone_control.h"

#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/json_read.h"
#include "drive/tcp_connect.h"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

// rclone's answers are a few kilobytes; anything far larger is no answer of its.
constexpr size_t kMaxAnswer = 1 << 20;

std::optional<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A port the kernel has just handed out and taken back: free unless another
// program binds it in the moment before rclone does (rclone then fails to
// start, which the mount reports).
Result<int> freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(errnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  int e = errno;
  ::close(fd);
  if (port <= 0) return Error(errnoText(e));
  return port;
}

Error sendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error(errnoText(errno));
    pollfd p{fd, POLLOUT, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) return Error("no answer in time");
  }
  return Error();
}

// Everything up to the end of the connection.
Result<std::string> readAll(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > kMaxAnswer) return Error("answer too large");
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error(errnoText(errno));
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) return Error("no answer in time");
  }
}

long long countAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<long long>() : 0;
}

}  // namespace

std::vector<std::string> RcloneControl::args() const {
  return {"--rc", "--rc-addr", "127.0.0.1:" + std::to_string(port)};
}

EnvVars RcloneControl::env() const { return {{"RCLONE_RC_USER", user}, {"RCLONE_RC_PASS", password}}; }

Result<RcloneControl> newRcloneControl() {
  RcloneControl rc;
  Result<int> port = freeLoopbackPort();
  if (port.err) return Error("uzaktan denetim için boş bağlantı noktası bulunamadı: " + port.err.text());
  rc.port = port.value();
  auto user = randomHex(16), password = randomHex(16);
  if (!user || !password) return Error("uzaktan denetim için rastgele parola üretilemedi");
  rc.user = *user;
  rc.password = *password;
  return rc;
}

Result<nlohmann::json> callRclone(const RcloneControl& rc, const std::string& method,
                                  std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Result<int> fd = connectWithin("127.0.0.1", rc.port, deadline);
  if (fd.err) return fd.err;
  std::string credentials = rc.user + ":" + rc.password;
  gchar* basic = g_base64_encode(reinterpret_cast<const guchar*>(credentials.data()), credentials.size());
  // HTTP/1.0: the answer comes whole, without chunks, and the connection ends with it.
  std::string request = "POST /" + method + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + basic +
                        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  g_free(basic);
  Result<std::string> answer = Error();
  if (Error err = sendAll(fd.value(), request, deadline))
    answer = err;
  else
    answer = readAll(fd.value(), deadline);
  ::close(fd.value());
  if (answer.err) return answer.err;

  const std::string& text = answer.value();
  auto headEnd = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12 || headEnd == std::string::npos)
    return Error("not an HTTP answer");
  std::string status = text.substr(9, 3);
  if (status != "200") return Error("status " + status);
  Result<nlohmann::json> body = readJson(std::string_view(text).substr(headEnd + 4));
  if (body.err) return body.err;
  if (!body.value().is_object()) return Error("answer is no JSON object");
  return body;
}

Result<UploadCounts> readUploadCounts(const RcloneControl& rc, std::chrono::milliseconds limit) {
  Result<nlohmann::json> vfs = callRclone(rc, "vfs/stats", limit);
  if (vfs.err) return vfs.err;
  Result<nlohmann::json> core = callRclone(rc, "core/stats", limit);
  if (core.err) return core.err;
  UploadCounts c;
  auto disk = vfs.value().find("diskCache");
  if (disk != vfs.value().end() && disk->is_object())
    c.pending = countAt(*disk, "uploadsInProgress") + countAt(*disk, "uploadsQueued");
  c.bytesSent = countAt(core.value(), "bytes");
  return c;
}

}  // namespace qf
