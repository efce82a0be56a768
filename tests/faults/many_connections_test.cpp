// A thousand panel connections open at the same time, each sending one
// request and holding its connection until every one has been answered. The
// Toolbox runs with the usual default soft limit of 1024 descriptors, and a
// quarter of the requests make it open a connection to the server as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "faults/toolbox_process.h"
#include "http/raw_client.h"
#include "support/standin.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using qf::http::test::connectNonBlocking;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 1000;

// One panel client on a non-blocking socket.
struct Client {
  int fd = -1;
  std::string target;
  std::string request;
  size_t sent = 0;
  std::string received;
  int status = 0;
  bool answered = false;
  bool closed = false;  // the Toolbox hung up before answering

  // True once `received` holds a whole answer.
  bool complete() {
    size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    status = std::atoi(received.c_str() + received.find(' ') + 1);
    std::string head = received.substr(0, headEnd);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = head.find("\r\ncontent-length:");
    std::string body = received.substr(headEnd + 4);
    if (cl != std::string::npos) return body.size() >= std::stoul(head.substr(cl + 17));
    return body.size() >= 5 && body.compare(body.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  std::string body() const { return received.substr(received.find("\r\n\r\n") + 4); }
};

// Drives every client until all have an answer or the time is up; returns
// the most descriptors and threads the Toolbox was seen with.
ProcessFootprint driveAll(std::vector<Client>& clients, const Toolbox& toolbox, Clock::duration limit) {
  ProcessFootprint peak{0, 0, 0};
  auto until = Clock::now() + limit;
  auto nextSample = Clock::now();
  std::vector<pollfd> fds;
  std::vector<Client*> who;
  while (Clock::now() < until) {
    fds.clear();
    who.clear();
    for (auto& c : clients) {
      if (c.answered || c.closed) continue;
      short events = POLLIN;
      if (c.sent < c.request.size()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
      who.push_back(&c);
    }
    if (fds.empty()) break;
    if (Clock::now() >= nextSample) {
      if (auto f = toolbox.footprint()) {
        peak.fds = std::max(peak.fds, f->fds);
        peak.threads = std::max(peak.threads, f->threads);
        peak.rssKiB = std::max(peak.rssKiB, f->rssKiB);
      }
      nextSample = Clock::now() + 100ms;
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      Client& c = *who[i];
      if (fds[i].revents & POLLOUT) {
        ssize_t n = ::send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16384];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.received.append(buf, static_cast<size_t>(n));
          c.answered = c.complete();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.closed = true;
        }
      }
    }
  }
  return peak;
}

TEST(ManyConnections, AThousandAtOnceAreEachAnswered) {
  if (raiseOwnFdLimit(kConnections + 200) < kConnections + 200)
    GTEST_SKIP() << "this process may not open " << kConnections + 200 << " descriptors";
  StandIn server;
  ASSERT_TRUE(server.ok());
  Toolbox toolbox(ToolboxOptions{.serverURL = server.baseURL(), .softFdLimit = 1024});
  ASSERT_TRUE(toolbox.ok());
  ASSERT_EQ(toolbox.login(server.user(), server.password()).json().value("ok", false), true);

  // Half of them the JSON API, a quarter the page, a quarter a call that
  // goes on to the server.
  std::vector<Client> clients(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    Client& c = clients[i];
    c.target = i % 4 == 1 ? "/" : i % 4 == 3 ? "/api/status" : "/api/native-drop";
    c.request = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(toolbox.port()) +
                "\r\nX-Tray-Api-Key: " + toolbox.key() + "\r\n\r\n";
    c.fd = connectNonBlocking(toolbox.port());
    ASSERT_GE(c.fd, 0) << "connection " << i << ": " << std::strerror(errno);
  }

  auto started = Clock::now();
  ProcessFootprint peak = driveAll(clients, toolbox, 90s);
  auto took = Clock::now() - started;

  std::map<std::string, int> failures;
  for (auto& c : clients) {
    if (!c.answered)
      ++failures[c.target + (c.closed ? ": closed without an answer" : ": no answer in time")];
    else if (c.status != 200)
      ++failures[c.target + ": status " + std::to_string(c.status)];
    else if (c.target == "/api/status" && nlohmann::json::parse(c.body(), nullptr, false).contains("error"))
      ++failures["/api/status: " + nlohmann::json::parse(c.body(), nullptr, false).value("error", "")];
  }
  for (auto& c : clients) ::close(c.fd);
  std::string summary;
  for (const auto& [what, n] : failures) summary += "  " + std::to_string(n) + " x " + what + "\n";
  EXPECT_TRUE(failures.empty()) << "answers missing or wrong:\n" << summary;
  EXPECT_EQ(toolbox.process().stderrText().find("Too many open files"), std::string::npos)
      << toolbox.process().stderrText().substr(0, 2000);
  std::cout << "[ figures  ] " << kConnections << " connections answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; Toolbox peak "
            << peak.fds << " descriptors, " << peak.threads << " threads, " << peak.rssKiB << " KiB resident\n";

  // And it goes on serving.
  EXPECT_EQ(toolbox.call("GET", "/api/native-drop").status, 200);
}

}  // namespace
}  // namespace qf::test
