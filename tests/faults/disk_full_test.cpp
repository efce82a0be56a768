// The temporary folder fills up while a multipart upload spills its file
// contents there: the panel must answer with a JSON error, upload nothing,
// and leave no temporary file behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "faults/toolbox_process.h"
#include "http/raw_client.h"
#include "panel/form_body.h"
#include "support/standin.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
using qf::http::test::eventually;

constexpr size_t kMiB = 1 << 20;
// The form keeps 32 MiB of file content in memory; a file past that goes to
// a temporary file as a whole.
constexpr size_t kInMemory = 32 * kMiB;

// A small tmpfs of its own, unmounted at the end.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qf-faults-tmpfs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      why_ = std::strerror(errno);
      return;
    }
    dir_ = pattern;
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
      why_ = std::strerror(errno);
    else
      mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }
  bool empty() const { return std::filesystem::is_empty(dir_); }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

TEST(DiskFull, SpillingIntoAFullTemporaryFolderAnswersAJsonErrorAndLeavesNothing) {
  SmallTmpfs tmp(40 * kMiB);
  if (!tmp.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << tmp.why();
  StandIn server;
  ASSERT_TRUE(server.ok());
  Toolbox toolbox(ToolboxOptions{.serverURL = server.baseURL(), .extraEnv = {{"TMPDIR", tmp.dir()}}});
  ASSERT_TRUE(toolbox.ok());
  ASSERT_EQ(toolbox.login(server.user(), server.password()).json().value("ok", false), true);

  struct Case {
    const char* what;
    size_t size;
    bool fits;
  } cases[] = {
      {"a 33 MiB file fits", kInMemory + kMiB, true},
      {"a 48 MiB file does not", kInMemory + 16 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string form = formTextPart("path", "in") + formFilePart("file", "big.bin", std::string(c.size, 'z')) + formEnd();
    HttpResponse r = toolbox.call("POST", "/api/upload", form, {{"Content-Type", kFormType}}, 60s);
    auto body = r.json();
    if (c.fits) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(body.value("count", 0), 1) << r.body;
    } else {
      EXPECT_GE(r.status, 400) << r.body;
      EXPECT_LT(r.status, 600) << r.body;
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      ASSERT_TRUE(body.is_object()) << r.body;
      EXPECT_FALSE(body.value("error", "").empty()) << r.body;
      std::cout << "[ answer   ] " << r.status << " " << r.body;
    }
    // Spilled contents go with their request.
    EXPECT_TRUE(eventually([&] { return tmp.empty(); }, 5s)) << "left in the temporary folder";
  }
  // The server holds the file that fitted, whole. The stand-in writes a put
  // into its target as it reads it, so any put of the form that could not be
  // stored, even one broken off, would have cut that file short.
  std::vector<std::string> stored;
  for (const auto& e : std::filesystem::directory_iterator(server.dataDir() + "/in"))
    stored.push_back(e.path().filename().string() + " " + std::to_string(e.file_size()));
  EXPECT_EQ(stored, std::vector<std::string>{"big.bin " + std::to_string(kInMemory + kMiB)});
  size_t puts = 0;
  for (const auto& r : server.requests()) puts += r.value("method", "") == "PUT";
  EXPECT_EQ(puts, 1u) << "the form that could not be stored reached the server";
  // The panel goes on working once the space is back.
  EXPECT_EQ(toolbox.call("GET", "/api/native-drop").status, 200);
}

}  // namespace
}  // namespace qf::test
