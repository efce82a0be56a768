// Raw bytes through one whole panel connection: request heads, their framing
// (lengths, chunked bodies, pipelined requests, keep-alive) and the real
// panel router with its Host check and key guard, served by the whole server
// (the library's connection handling and our framing checks and bridge),
// which is handed one end of a socket pair that the fuzzer writes into and
// reads the answers from.
//
// Each input is sent twice: at once, and in pieces that end after every line
// feed and carriage return (up to a limit), each sent once the server has
// read the one before, so that heads, chunk lines and line ends arrive split
// at every place. Both runs must give the same answers.
//
// Checked against a small independent model of the wire (http_wire_model.h):
// the answers read strictly, one per request whose head arrived whole, in
// order, up to the first one after which the connection must end and none
// after it; a refused head gets a refusal and the connection ends; an answer
// announces the end of the connection wherever the model requires it; the
// library may end a connection earlier than the model (it refuses some
// broken heads without an answer, and ends a connection after a body left
// unread); a served request gets the status
// the panel's route table gives it (page and assets, redirects to the clean
// path, 404, the Host refusal, the guard's 403, the endpoints' own statuses).
//
// Endpoints that act outside the process (open a browser, log in to another
// server, log out, read and send local files) never see the key: the harness
// takes it off their requests, so the guard refuses them. Every other
// endpoint talks to a server on a closed loopback port.
//
// Input: the bytes the client sends, as they are.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "client/client.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/http_answers.h"
#include "fuzz/http_wire_model.h"
#include "http/server_impl.h"
#include "panel/local_handler.h"

using namespace qf;
using qf::fuzz::show;
using After = qf::fuzz::ModelRequest::After;

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// Small, so that the fuzzer's inputs reach the limit.
constexpr size_t kMaxHeadBytes = 2048;

const std::set<std::string> kActOutside = {"/api/open-external", "/api/login", "/api/logout",
                                           "/api/upload-local"};
const std::set<std::string> kGuarded = {"/api/window/hide", "/api/open-external", "/api/login",
                                        "/api/logout",      "/api/status",        "/api/check",
                                        "/api/logs",        "/api/sse",           "/api/native-drop",
                                        "/api/upload-local", "/api/upload"};

http::Server::Impl& server() {
  static auto* s = [] {
    auto client = std::make_shared<Client>("http://127.0.0.1:1", "", "");
    http::Handler panel = newLocalHandler(PanelConfig{client, kKey, ""});
    http::ServerOptions opts;
    opts.maxHeaderBytes = kMaxHeadBytes;
    auto* impl = new http::Server::Impl(
        [panel](http::Request& req, http::ResponseWriter& w) {
          if (kActOutside.count(req.path)) {
            std::erase_if(req.headers, [](const auto& h) { return equalFoldAscii(h.first, "X-Tray-Api-Key"); });
            req.rawQuery.clear();
          }
          panel(req, w);
        },
        opts);
    // A listener only to start serving; connections come through adopt().
    Result<Listener> listener = listenTCP("127.0.0.1:0");
    FUZZ_CHECK(!listener.err, "no listener: %s", listener.err.text().c_str());
    std::thread([impl, fd = listener.value().fd] { impl->serve(fd); }).detach();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(impl->mu);
        if (impl->daemon) break;
      }
      FUZZ_CHECK(std::chrono::steady_clock::now() < until, "the server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return impl;
  }();
  return *s;
}

// The input cut after every line feed and carriage return, at most this
// many times.
constexpr size_t kMaxPieces = 32;

std::vector<std::string_view> piecesOf(std::string_view input) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t i = 0; i < input.size() && out.size() + 1 < kMaxPieces; ++i) {
    if (input[i] != '\n' && input[i] != '\r') continue;
    out.push_back(input.substr(from, i + 1 - from));
    from = i + 1;
  }
  if (from < input.size()) out.push_back(input.substr(from));
  return out;
}

size_t unreadBy(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// Sends the pieces on one connection, each once the server has read the one
// before (or has not for a millisecond, or is done), while reading what
// comes back; half-closes once all is sent, and reads on until the server
// closes.
std::string converse(const std::vector<std::string_view>& pieces) {
  using Clock = std::chrono::steady_clock;
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "no socket pair: %d", errno);
  // The server's end stays open as long as the server holds the
  // connection; how much of it is unread paces the pieces.
  const int serverFd = pair[0];
  Error adopted = server().adopt(serverFd);
  FUZZ_CHECK(!adopted, "%s", adopted.text().c_str());
  bool served = false;  // the server has closed its end
  const int fd = pair[1];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  size_t piece = 0, sent = 0;
  bool sending = true;
  Clock::time_point pieceSent{};
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (sending && piece < pieces.size() && sent == pieces[piece].size() &&
        (served || unreadBy(serverFd) == 0 || Clock::now() - pieceSent > std::chrono::milliseconds(1))) {
      ++piece;
      sent = 0;
    }
    if (sending && piece == pieces.size()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    FUZZ_CHECK(left.count() > 0, "the connection has not ended after 20 s; %zu of %zu pieces sent", piece,
               pieces.size());
    const bool pieceOut = sending && sent < pieces[piece].size();
    pollfd p{fd, static_cast<short>(POLLIN | (pieceOut ? POLLOUT : 0)), 0};
    // While a sent piece waits to be read, look again at once.
    if (::poll(&p, 1, sending && !pieceOut ? 0 : static_cast<int>(left.count())) < 0) continue;
    if (pieceOut && (p.revents & POLLOUT)) {
      std::string_view rest = pieces[piece].substr(sent);
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == pieces[piece].size()) pieceSent = Clock::now();
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // the server closed
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[64 * 1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        served = true;
        break;
      }
    }
  }
  ::close(fd);
  // A handler may still be on its way out after its answer has gone; the
  // input is done only once it is (what it holds would read as a leak).
  const auto settled = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(server().mu);
      if (server().running.empty() && server().conns.empty()) break;
    }
    FUZZ_CHECK(Clock::now() < settled, "handlers still running 5 s after the connection ended");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return out;
}

bool isPort(std::string_view s) { return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == s.npos; }

// An IP literal or "localhost", with or without a port.
bool hostAllowed(std::string_view host) {
  char addr[16];
  if (host.empty()) return false;
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !isPort(rest.substr(1)))) return false;
    return ::inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), addr) == 1;
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && !isPort(host.substr(colon + 1))) return false;
  std::string name(host.substr(0, colon));
  return ::inet_pton(AF_INET, name.c_str(), addr) == 1 || fuzz::sameLetters(name, "localhost");
}

// No empty, "." or ".." segment, a trailing slash aside.
bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t from = 1; from <= p.size();) {
    size_t slash = p.find('/', from);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view segment = p.substr(from, slash - from);
    if (segment == "." || segment == ".." || (segment.empty() && slash != p.size())) return false;
    from = slash + 1;
  }
  return true;
}

bool presentsKey(const fuzz::ModelRequest& r) {
  std::string token;
  return r.header("X-Tray-Api-Key") == kKey || (fuzz::modelQueryValue(r.rawQuery, "token", token) && token == kKey);
}

// The statuses the panel may answer a served request with.
std::set<int> expectedStatuses(const fuzz::ModelRequest& r) {
  if (!hostAllowed(r.host)) return {403};
  const std::string& p = r.path;
  if (!isCleanPath(p) || p == "/api") return {301};
  if (p == "/" || p == "/index.html" || p == "/app.js" || p == "/style.css" || p == "/logo.png") return {200};
  if (!kGuarded.count(p)) return {404};
  if (!presentsKey(r) || kActOutside.count(p)) return {403};
  if (p == "/api/sse") return {r.method == "GET" ? 502 : 405};
  if (p == "/api/upload") return r.method == "POST" ? std::set<int>{200, 400, 502} : std::set<int>{405};
  if (p == "/api/logs") return {200, 401, 502};
  return {200};
}

// The answers for a failure message, long ones cut in the middle.
std::string clip(const std::string& s) {
  if (s.size() <= 800) return show(s);
  return show(s.substr(0, 400)) + " ... " + show(s.substr(s.size() - 400));
}

std::string describe(const std::set<int>& statuses) {
  std::string out;
  for (int s : statuses) out += (out.empty() ? "" : " or ") + std::to_string(s);
  return out;
}

void checkAnswer(const fuzz::ModelRequest& r, const fuzz::Answer& a, size_t i) {
  if (r.refusal) {
    // Heads broken in their syntax get the library's own refusal, whose
    // status may differ from ours; it still refuses and ends the connection.
    FUZZ_CHECK(a.status >= 400 && a.status <= 505 && a.announcesClose(),
               "request %zu: refused with %s %d (close %d), expected %d", i + 1, a.version.c_str(), a.status,
               a.announcesClose(), r.refusal);
    return;
  }
  // A chunked body the library finds broken (its framing) or too large (a
  // chunk size past its range) while a handler reads it ends in the
  // library's own refusal page, and the connection with it.
  if ((a.status == 400 || a.status == 413) && a.announcesClose() && a.header("Content-Type").empty() &&
      a.body.rfind("<html><head><title>", 0) == 0 && !r.header("Transfer-Encoding").empty())
    return;
  std::set<int> want = expectedStatuses(r);
  FUZZ_CHECK(want.count(a.status), "request %zu, %s %s (host %s): answered %d, expected %s", i + 1,
             r.method.c_str(), show(r.path).c_str(), show(r.host).c_str(), a.status, describe(want).c_str());
  FUZZ_CHECK(a.version == r.version, "request %zu in %s answered in %s", i + 1, r.version.c_str(), a.version.c_str());
  if (r.closeAnnounced) FUZZ_CHECK(a.announcesClose(), "request %zu asked to close; its answer does not say so", i + 1);
  // Whether the connection goes on is the library's choice as well (it ends
  // it after an answer that left a body unread, or after a body it found
  // malformed), so an announced end is not checked against the model.
  if (hostAllowed(r.host) && kGuarded.count(r.path))
    FUZZ_CHECK(a.header("X-Frame-Options") == "DENY" && a.header("X-Content-Type-Options") == "nosniff",
               "request %zu to a guarded route without the guard's headers", i + 1);
}

// The answers to the input, checked against the model: their statuses and
// whether each announced the end of the connection.
std::vector<std::pair<int, bool>> checkConversation(std::string_view input, const std::string& output,
                                                    const char* how) {
  const auto model = fuzz::modelConnection(input, kMaxHeadBytes);
  std::vector<std::pair<int, bool>> seen;
  fuzz::AnswerReader answers(output);
  size_t answered = 0;
  for (; answered < model.size() && !answers.atEnd(); ++answered) {
    const fuzz::ModelRequest& r = model[answered];
    fuzz::Answer a;
    if (r.refusal == fuzz::wire::kLibrarysChoice) {
      // Refused or served as the library reads it: whatever comes must still
      // read as answers, and nothing is checked against the model from here.
      while (!answers.atEnd() && answers.next(false, a)) seen.emplace_back(a.status, a.announcesClose());
      return seen;
    }
    // The library sends no body after the head of an answer to a HEAD, a
    // refusal's included, if it could read the method from a broken line: a
    // refusal, the last answer, may come either way.
    fuzz::AnswerReader headOnly = answers;
    if (r.refusal && headOnly.next(true, a) && headOnly.atEnd() && !a.header("Content-Length").empty()) {
      answers = headOnly;
    } else {
      FUZZ_CHECK(answers.next(!r.refusal && r.method == "HEAD", a), "%s: answer %zu of %zu does not read: %s in %s",
                 how, answered + 1, model.size(), answers.error().c_str(), clip(output).c_str());
    }
    checkAnswer(r, a, answered);
    if (r.after == After::ends || a.announcesClose())
      FUZZ_CHECK(answers.atEnd(), "%s: bytes after the answer to request %zu, which ended the connection: %s", how,
                 answered + 1, clip(output).c_str());
    seen.emplace_back(a.status, a.announcesClose());
  }
  if (answered == model.size() && !answers.atEnd()) {
    // The library refuses a request line it finds broken at once, before
    // the rest of its head (which the model waits for) has come: one
    // refusal that ends the connection.
    // Without its page when the line was a HEAD's.
    fuzz::Answer a;
    fuzz::AnswerReader headOnly = answers;
    if (headOnly.next(true, a) && headOnly.atEnd() && !a.header("Content-Length").empty())
      answers = headOnly;
    else
      FUZZ_CHECK(answers.next(false, a), "%s: %zu requests, and more answers: %s", how, model.size(),
                 clip(output).c_str());
    FUZZ_CHECK(a.status >= 400 && a.status <= 505 && a.announcesClose() && answers.atEnd(),
               "%s: %zu requests, and more answers: %s", how, model.size(), clip(output).c_str());
    seen.emplace_back(a.status, true);
  }
  // The connection may end early (the library closes on some broken heads
  // without an answer), but never in the middle of an answer: the reader
  // above has checked that each one is whole.
  return seen;
}

// libmicrohttpd 0.9.75 writes the head of its refusal of a Content-Length
// it cannot read (400 when malformed, 413 past its range) twice before the
// page; the connection ends after it. The repeated head is taken out so that
// the rest is still read strictly.
std::string withoutRepeatedRefusalHead(std::string out) {
  // A "100 Continue" with nothing after it: the client ended its body
  // early and the connection ended without a final answer, an early end.
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (out.size() >= kContinue.size() && out.compare(out.size() - kContinue.size(), kContinue.size(), kContinue) == 0)
    out.erase(out.size() - kContinue.size());
  static const std::string kRefusal = "HTTP/1.1 4";
  for (size_t at = out.find(kRefusal); at != std::string::npos; at = out.find(kRefusal, at + 1)) {
    size_t end = out.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    const size_t headSize = end + 4 - at;
    // Only a refusal's: it ends the connection, so no later answer can be
    // mistaken for its repetition.
    const bool closes = out.find("\r\nConnection: close\r\n", at) < end;
    if (closes && out.compare(at + headSize, headSize, out, at, headSize) == 0) out.erase(at, headSize);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Upload spill files and any settings land in a folder of the run's own.
  char dir[] = "/tmp/qf-fuzz-http-XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir) != nullptr, "no temporary folder");
  ::setenv("TMPDIR", dir, 1);
  ::setenv("HOME", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto whole = checkConversation(input, withoutRepeatedRefusalHead(converse({input})), "sent at once");
  auto split = checkConversation(input, withoutRepeatedRefusalHead(converse(piecesOf(input))), "sent in pieces");
  // The library may end a connection early or refuse a broken head at
  // another point depending on how the bytes arrive, so what both runs
  // served must agree; refusals and early ends may differ.
  for (size_t i = 0; i < std::min(whole.size(), split.size()); ++i) {
    if (whole[i].first >= 400 || split[i].first >= 400) break;
    FUZZ_CHECK(whole[i] == split[i], "answer %zu: %d sent at once, %d in pieces", i + 1, whole[i].first,
               split[i].first);
  }
  return 0;
}
