// The real thing: rclone mounts an nginx WebDAV share over FUSE with the
// session token as a cookie, and unmountWebDAV releases the mount.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "base/process.h"
#include "drive/fake_programs.h"
#include "drive/webdav_mount.h"
#include "support/blackhole.h"
#include "support/http_client.h"
#include "support/subprocess.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBin;
using fakes::ScopedEnv;
using fakes::TempDir;
using fakes::readFile;
using fakes::waitUntil;
using fakes::writeFile;
namespace fs = std::filesystem;

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJl";

// nginx serving `root` over WebDAV on 127.0.0.1:port, only to requests that
// carry the cookie quillfen_token=kToken.
std::string nginxConfig(const fs::path& prefix, const fs::path& root, int port) {
  std::string p = prefix.string();
  return "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
         "user root;\nworker_processes 1;\n"
         "pid " + p + "/nginx.pid;\nerror_log " + p + "/error.log;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log " + p + "/access.log;\n"
         "  client_body_temp_path " + p + "/client_body;\n  proxy_temp_path " + p + "/proxy;\n"
         "  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p + "/uwsgi;\n"
         "  scgi_temp_path " + p + "/scgi;\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    root " + root.string() + ";\n"
         "    location / {\n"
         "      if ($cookie_quillfen_token != \"" + kToken + "\") { return 401; }\n"
         "      client_max_body_size 0;\n"
         "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
         "      dav_ext_methods PROPFIND OPTIONS;\n"
         "      create_full_put_path on;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

bool isMountPoint(const std::string& dir) {
  std::istringstream in(readFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mountPoint;
    fields >> id >> parent >> dev >> root >> mountPoint;
    if (mountPoint == dir) return true;
  }
  return false;
}

// rclone background processes serving `dir` (started by this test).
std::vector<pid_t> rcloneDaemonsFor(const std::string& dir) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    if (cmdline.find("rclone") != std::string::npos && cmdline.find(std::string(1, '\0') + dir + '\0') != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

// Releases whatever a failed run left mounted before the scratch folder goes.
struct MountCleanup {
  std::string dir;
  ~MountCleanup() {
    if (isMountPoint(dir)) runAndWait({"fusermount", "-u", "-z", dir});
    waitUntil([&] { return rcloneDaemonsFor(dir).empty(); }, 5s);
    for (pid_t pid : rcloneDaemonsFor(dir)) ::kill(pid, SIGKILL);
  }
};

TEST(RcloneMount, MountsRealShareWithCookieAndUnmounts) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "/dev/fuse is missing or not usable here, so no FUSE mount can be made";

  TempDir tmp;
  fs::path www = tmp.path() / "www", prefix = tmp.path() / "nginx", home = tmp.path() / "home";
  fs::create_directories(www / "Belgeler");
  fs::create_directories(prefix);
  writeFile(www / "merhaba.txt", "Merhaba dünya\n");
  writeFile(www / "Belgeler" / "not.txt", "iç içe\n");

  int port = test::closedPort();
  ASSERT_GT(port, 0);
  writeFile(prefix / "nginx.conf", nginxConfig(prefix, www, port));
  test::Subprocess nginx;
  // nginx lives in an sbin folder that a user's PATH may lack.
  std::string nginxProgram = findProgram("nginx").empty() ? "/usr/sbin/nginx" : "nginx";
  ASSERT_FALSE(nginx.start(nginxProgram, {"-p", prefix.string() + "/", "-c", (prefix / "nginx.conf").string(), "-g",
                                     "daemon off;"}));
  std::string serverURL = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(waitUntil([&] { return test::httpGet(serverURL + "/").status != 0 || !nginx.running(); }))
      << nginx.describe();
  ASSERT_TRUE(nginx.running()) << nginx.describe();

  // The share answers only with the cookie, so a listing through the mount
  // proves that rclone sent it.
  EXPECT_EQ(test::httpGet(serverURL + "/merhaba.txt").status, 401);
  auto withCookie = test::httpGet(serverURL + "/merhaba.txt", {{"Cookie", "quillfen_token=" + kToken}});
  EXPECT_EQ(withCookie.status, 200);
  EXPECT_EQ(withCookie.body, "Merhaba dünya\n");

  // Real rclone and fusermount; gio is a recorder so the mount cannot come from it.
  FakeBin bin(tmp.path() / "bin");
  bin.add("gio", 1);
  ScopedEnv path("PATH", bin.dir().string() + ":" + std::getenv("PATH"));
  ScopedEnv homeEnv("HOME", home.string());
  std::string mountDir = (home / "QuillfenCloud").string();
  MountCleanup cleanup{mountDir};

  Error err = mountWebDAV(serverURL, kToken);
  ASSERT_FALSE(err) << err.text() << "\nnginx: " << readFile(prefix / "error.log");
  EXPECT_TRUE(isMountPoint(mountDir));
  EXPECT_EQ(bin.calls(), (std::vector<std::vector<std::string>>{{"gio", "mount", "-u", "dav://127.0.0.1:" +
                                                                                           std::to_string(port) + "/"}}));

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(mountDir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  EXPECT_FALSE(ec) << "listing the mount: " << ec.message();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Belgeler", "merhaba.txt"}));
  EXPECT_EQ(readFile(fs::path(mountDir) / "merhaba.txt"), "Merhaba dünya\n");
  EXPECT_EQ(readFile(fs::path(mountDir) / "Belgeler" / "not.txt"), "iç içe\n");

  unmountWebDAV(serverURL);
  EXPECT_TRUE(waitUntil([&] { return !isMountPoint(mountDir); }, 5s)) << "still mounted after unmountWebDAV";
  EXPECT_TRUE(waitUntil([&] { return rcloneDaemonsFor(mountDir).empty(); }, 10s)) << "rclone kept running";
}

}  // namespace
}  // namespace qf
