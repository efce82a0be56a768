// The upload endpoints' test bench: the real route table and HTTP server in
// front of the stand-in or a real WebDAV server (nginx), with spilled form
// contents in a folder of the suite where tests see them come and go.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/upload_fixtures.h"
#include "panel/form_body.h"
#include "panel/local_handler.h"
#include "panel/panel_server.h"
#include "panel/recording_desktop.h"
#include "support/http_client.h"
#include "support/standin.h"

namespace qf::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kKey = "0123456789abcdef0123456789abcdef";

class UploadEndpoints : public WithStandInAndNginx {
 protected:
  static void SetUpTestSuite() {
    // Spilled form contents go under a folder of this suite, where a test
    // can see them come and go.
    spillRoot_ = std::make_unique<ScratchDir>("qf-spill-");
    ::setenv("TMPDIR", spillRoot_->path().c_str(), 1);
    WithStandInAndNginx::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    WithStandInAndNginx::TearDownTestSuite();
    ::unsetenv("TMPDIR");
    spillRoot_.reset();
  }
  void TearDown() override {
    // The answer goes out before the request's temporary files are deleted.
    EXPECT_TRUE(test::waitUntil([] { return spillFolders() == 0; })) << "temporary files left behind";
  }

  // Private folders of spilled forms now present (other scratch folders of
  // the test live beside them).
  static size_t spillFolders() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(spillRoot_->path()))
      n += e.path().filename().string().rfind("quillfen-upload-", 0) == 0;
    return n;
  }
  // Bytes in the files of those folders: how much of a spilled form the
  // panel has read so far.
  static std::uintmax_t spilledBytes() {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(spillRoot_->path(), ec)) {
      if (dir.path().filename().string().rfind("quillfen-upload-", 0) != 0) continue;
      for (const auto& f : fs::directory_iterator(dir.path(), ec)) {
        std::uintmax_t size = f.file_size(ec);
        if (!ec) n += size;  // a file deleted meanwhile counts nothing
      }
    }
    return n;
  }
  static fs::path landed(const std::string& rel) { return fs::path(standin().dataDir()) / rel; }

  // A panel whose client is logged in to the stand-in, or talks to nginx.
  void useStandIn() {
    auto client = std::make_shared<Client>(standin().baseURL(), "", "");
    client->SetToken(standin().login(), "demo", "user");
    panel_ = std::make_unique<test::PanelServer>(newLocalHandler({client, kKey, "", desktop}));
  }
  void useNginx() {
    panel_ = std::make_unique<test::PanelServer>(newLocalHandler({std::make_shared<Client>(nginx().baseURL(), "", ""), kKey, ""}));
  }

  HttpResponse postForm(const std::string& body, const std::string& query = "",
                        const std::string& contentType = test::kFormType) {
    Headers h{{"X-Tray-Api-Key", kKey}};
    if (!contentType.empty()) h.emplace_back("Content-Type", contentType);
    return test::httpRequest("POST", panel_->url("/api/upload" + query), body, h, 60s);
  }
  HttpResponse postLocal(const std::string& body) {
    return test::httpRequest("POST", panel_->url("/api/upload-local"), body,
                             {{"X-Tray-Api-Key", kKey}, {"Content-Type", "application/json"}}, 60s);
  }
  static std::string localBody(const std::vector<std::string>& paths, const std::string& target = "") {
    return nlohmann::json{{"paths", paths}, {"targetPath", target}}.dump();
  }

  size_t putCount() {
    size_t n = 0;
    for (const auto& r : standin().requests()) n += r.value("method", "") == "PUT";
    return n;
  }

  test::ScratchDir local_;
  std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
  std::unique_ptr<test::PanelServer> panel_;

 private:
  static inline std::unique_ptr<test::ScratchDir> spillRoot_;
};

inline void expectJson(const HttpResponse& r, long status, const std::string& body) {
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body + "\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
}

// A request written on a raw socket, so the test can hang up at any byte.
class RawRequest {
 public:
  RawRequest(const std::string& port, const std::string& target, const std::string& contentType, size_t announced) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Tray-Api-Key: " + kKey +
         "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(announced) +
         "\r\nConnection: close\r\n\r\n");
  }
  ~RawRequest() { hangUp(); }
  void send(const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // The panel's whole answer (it closes the connection after it), or what
  // came before `limit` passed.
  std::string answer(std::chrono::milliseconds limit = 60s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void hangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace qf::test
