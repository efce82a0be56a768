// What upload tests share: scratch folders with files of known bytes, and a
// real WebDAV server (nginx with its DAV modules) on a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "base/process.h"
#include "support/blackhole.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "support/standin.h"
#include "support/subprocess.h"

namespace qf::test {

namespace fs = std::filesystem;

// Bytes that differ from file to file and from offset to offset, so a piece
// sent twice, dropped or shifted shows in a comparison.
inline std::string patternBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Entries of a folder tree, relative, sorted; for "nothing else landed" checks.
inline std::vector<std::string> treeOf(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

inline bool waitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// nginx serving a fresh folder over WebDAV on 127.0.0.1; "/locked/" answers 403.
class NginxDav {
 public:
  NginxDav() {
    fs::create_directories(dir_ / "share");
    fs::create_directories(dir_ / "nginx");
    port_ = closedPort();
    std::string p = (dir_ / "nginx").string();
    std::ofstream(dir_ / "nginx" / "nginx.conf")
        << "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
           "user root;\nworker_processes 1;\npid " << p << "/nginx.pid;\nerror_log " << p << "/error.log;\n"
        << "events { worker_connections 64; }\nhttp {\n"
        << "  log_format conn '$connection $request_method $request_uri $status';\n"
        << "  access_log " << p << "/access.log conn;\n"
        << "  client_body_temp_path " << p << "/body;\n  proxy_temp_path " << p << "/proxy;\n"
        << "  fastcgi_temp_path " << p << "/fastcgi;\n  uwsgi_temp_path " << p << "/uwsgi;\n"
        << "  scgi_temp_path " << p << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root().string() << ";\n"
        << "    client_max_body_size 0;\n"
        << "    location /locked/ { return 403; }\n"
        << "    location / {\n"
           "      dav_methods PUT DELETE MKCOL COPY MOVE;\n      dav_ext_methods PROPFIND OPTIONS;\n"
           "      create_full_put_path on;\n    }\n  }\n}\n";
    // nginx lives in an sbin folder that a user's PATH may lack.
    std::string program = findProgram("nginx").empty() ? "/usr/sbin/nginx" : "nginx";
    Error err = nginx_.start(program, {"-p", p + "/", "-c", p + "/nginx.conf", "-g", "daemon off;"});
    EXPECT_FALSE(err) << err.text();
    ok_ = !err && waitUntil([&] { return httpGet(baseURL() + "/").status != 0 || !nginx_.running(); }) &&
          nginx_.running();
    EXPECT_TRUE(ok_) << nginx_.describe() << readFile(dir_ / "nginx" / "error.log");
  }

  bool ok() const { return ok_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path root() const { return dir_ / "share"; }
  // Access log lines "CONNECTION METHOD URI STATUS" of one method, oldest first.
  std::vector<std::string> accessLines(const std::string& method) const {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_.path() / "nginx" / "access.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + method + " ") != std::string::npos) out.push_back(line);
    return out;
  }
  void clear() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root(), ec)) fs::remove_all(e.path(), ec);
    std::ofstream(dir_.path() / "nginx" / "access.log", std::ios::trunc);
  }

 private:
  ScratchDir dir_{"qf-nginx-"};
  int port_ = 0;
  Subprocess nginx_;
  bool ok_ = false;
};

// One stand-in and one nginx WebDAV server for a whole suite, both emptied
// before every test.
class WithStandInAndNginx : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = std::make_unique<StandIn>();
    nginx_ = std::make_unique<NginxDav>();
  }
  static void TearDownTestSuite() {
    standin_.reset();
    nginx_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(standin_->ok());
    ASSERT_TRUE(standin_->reset());
    ASSERT_TRUE(nginx_->ok());
    nginx_->clear();
  }

  static StandIn& standin() { return *standin_; }
  static NginxDav& nginx() { return *nginx_; }

 private:
  static inline std::unique_ptr<StandIn> standin_;
  static inline std::unique_ptr<NginxDav> nginx_;
};

}  // namespace qf::test
