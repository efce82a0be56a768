// The core side of native drops against the stand-in server: the path
// filter, the outcome texts, the snapshot and its JSON form, and the entry
// points the GTK handlers call.
#include "desktop/drop_bridge.h"
#include "desktop/native_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "panel/upload_endpoints_progress.h"
#include "support/standin.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(NativeDropSnapshot, EmptyBeforeTheFirstDrop) {
  DropBridge bridge(nullptr, std::make_shared<UploadBoard>());
  NativeDropInfo d = bridge.last();
  nlohmann::ordered_json j = d;
  EXPECT_EQ(j.dump(), R"({"kind":"","text":"","count":0,"ts":0,"paths":null})");
}

TEST(NativeDropSnapshot, RecordsReplaceEachOtherWhole) {
  DropBridge bridge(nullptr, std::make_shared<UploadBoard>());
  setActiveDropBridge(&bridge);
  std::int64_t before = nowMillis();
  bridge.setNativeDrop("2 öğe yüklendi", 2, {"/a", "/b"});
  NativeDropInfo up = bridge.last();
  EXPECT_EQ(up.Kind, "upload");
  EXPECT_EQ(up.Count, 2);
  EXPECT_GE(up.TS, before);
  EXPECT_LE(up.TS, nowMillis());
  nlohmann::ordered_json j = up;
  EXPECT_EQ(j.dump(), R"({"kind":"upload","text":"2 öğe yüklendi","count":2,"ts":)" + std::to_string(up.TS) +
                          R"(,"paths":["/a","/b"]})");

  go_native_drop_event("[GTK data] target=text/uri-list len=10 uris=1");
  setActiveDropBridge(nullptr);
  go_native_drop_event("after the tray");  // reaches no bridge
  NativeDropInfo diag = bridge.last();
  EXPECT_EQ(diag.Kind, "diag");
  EXPECT_EQ(diag.Text, "[GTK data] target=text/uri-list len=10 uris=1");
  EXPECT_EQ(diag.Count, 0);
  EXPECT_FALSE(diag.Paths.has_value());
  EXPECT_GE(diag.TS, up.TS);
}

class DropUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.ok());
    client = std::make_shared<Client>(standin.baseURL(), "", "");
    client->SetToken(standin.login(), "demo", "admin");
    bridge = std::make_unique<DropBridge>(client, uploads);
    setActiveDropBridge(bridge.get());
    char tmpl[] = "/tmp/qf-drop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    setActiveDropBridge(nullptr);
    bridge.reset();
    std::error_code ignored;  // clean-up never decides the outcome
    fs::remove_all(dir, ignored);
  }

  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  bool uploaded(const std::string& name, const std::string& content) {
    std::ifstream in(standin.dataDir() + "/" + name);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    return in.is_open() && got == content;
  }
  size_t puts() {
    size_t n = 0;
    for (const auto& r : standin.requests()) n += r["method"] == "PUT";
    return n;
  }
  // Waits for an "upload" record of `paths`.
  NativeDropInfo waitForUpload(const std::vector<std::string>& paths) {
    for (int i = 0; i < 1000; ++i) {
      NativeDropInfo d = bridge->last();
      if (d.Kind == "upload" && d.Paths == paths) return d;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no upload outcome";
    return {};
  }

  test::StandIn standin;
  std::shared_ptr<Client> client;
  std::shared_ptr<UploadBoard> uploads = std::make_shared<UploadBoard>();
  std::unique_ptr<DropBridge> bridge;
  std::string dir;
};

TEST_F(DropUploadTest, OutcomeTexts) {
  std::string a = file("a.txt", "aa"), b = file("b c.txt", "bbb");
  std::string missing = dir + "/missing.txt";
  fs::create_directory(dir + "/empty");
  fs::create_directory(dir + "/bad%zz");

  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::string text;
    int count;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"three files, one unreadable", {a, missing, b}, "2 öğe yüklendi, 1 hata (missing.txt)", 2, {a, missing, b}},
      {"file:// prefix and blanks taken off", {"  file://" + a + "\n"}, "1 öğe yüklendi", 1, {a}},
      {"empty folder", {dir + "/empty"}, "0 öğe yüklendi", 0, {dir + "/empty"}},
      // A URI whose escape did not decode arrives unchanged; the file is not found.
      {"undecoded escape", {"file://" + dir + "/bad%zz/x%zz.txt"}, "0 öğe yüklendi, 1 hata (x%zz.txt)", 0,
       {dir + "/bad%zz/x%zz.txt"}},
      {"unusable entries dropped, the rest kept", {"", "  ", "relative.txt", "file://host/x", "http://h/a", a},
       "1 öğe yüklendi", 1, {a}},
      // A system call would see only the part before the NUL: the file a.
      {"a path holding a NUL dropped", {a + std::string("\0/x", 3), "file://" + a + std::string("\0", 1), b},
       "1 öğe yüklendi", 1, {b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t since = nowMillis();
    bridge->handleNativeDropPaths(c.given);
    NativeDropInfo d = bridge->last();
    EXPECT_EQ(d.Kind, "upload");
    EXPECT_EQ(d.Text, c.text);
    EXPECT_EQ(d.Count, c.count);
    EXPECT_EQ(d.Paths, c.paths);
    EXPECT_GE(d.TS, since);
  }
  EXPECT_TRUE(uploaded("a.txt", "aa"));
  EXPECT_TRUE(uploaded("b c.txt", "bbb"));
}

TEST_F(DropUploadTest, NothingUsableLeavesTheSnapshotAlone) {
  bridge->setNativeDropEvent("[GTK data] target=text/uri-list len=40 uris=2");
  NativeDropInfo before = bridge->last();
  bridge->handleNativeDropPaths({"file://host/share/x", "https://example.com/y", " ", ""});
  NativeDropInfo after = bridge->last();
  EXPECT_EQ(after.Kind, "diag");
  EXPECT_EQ(after.TS, before.TS);
  EXPECT_EQ(puts(), 0u);
}

TEST_F(DropUploadTest, WithoutAClientOrOnceStopped) {
  std::string a = file("a.txt", "aa");
  DropBridge noClient(nullptr, std::make_shared<UploadBoard>());
  noClient.handleNativeDropPaths({a});
  NativeDropInfo d = noClient.last();
  EXPECT_EQ(d.Text, "Sunucu bağlantısı yok");
  EXPECT_EQ(d.Count, 0);
  EXPECT_EQ(d.Paths, std::vector<std::string>{a});

  // After quitting, an upload is cancelled before it sends anything, and a
  // committed drop starts none.
  bridge->stop();
  bridge->handleNativeDropPaths({a});
  d = bridge->last();
  EXPECT_EQ(d.Text, "Yükleme hatası: operation canceled");
  EXPECT_EQ(d.Count, 0);
  EXPECT_EQ(d.Paths, std::vector<std::string>{a});
  go_native_drop_add_path(a.c_str());
  go_native_drop_commit();
  bridge.reset();  // would wait for an upload thread, were there one
  EXPECT_EQ(puts(), 0u);
}

// A drop while the login card shows is told at once, and nothing of it
// reaches the server: not before a login, not after a logout.
TEST_F(DropUploadTest, WithoutASessionNothingIsSent) {
  std::string a = file("a.txt", "aa");
  client->SetToken("", "", "");
  go_native_drop_add_path(a.c_str());
  go_native_drop_commit();
  NativeDropInfo d = waitForUpload({a});
  EXPECT_EQ(d.Text, "Yüklemek için önce giriş yapın");
  EXPECT_EQ(d.Count, 0);
  EXPECT_FALSE(d.Upload.has_value()) << "no upload to follow";
  bridge.reset();
  EXPECT_EQ(puts(), 0u);
  EXPECT_FALSE(uploaded("a.txt", "aa"));
}

TEST_F(DropUploadTest, EntryPointsCollectOneDropAndUploadItInTheBackground) {
  std::string a = file("a b.txt", "first"), b = file("ç.txt", "second");
  go_native_drop_commit();  // nothing pending: no upload
  go_native_drop_add_path(a.c_str());
  go_native_drop_add_path(b.c_str());
  go_native_drop_commit();
  NativeDropInfo d = waitForUpload({a, b});
  EXPECT_EQ(d.Text, "2 öğe yüklendi");
  EXPECT_EQ(d.Count, 2);
  EXPECT_TRUE(uploaded("a b.txt", "first"));
  EXPECT_TRUE(uploaded("ç.txt", "second"));

  // The list was taken: the next drop starts empty.
  go_native_drop_add_path(b.c_str());
  go_native_drop_commit();
  EXPECT_EQ(waitForUpload({b}).Text, "1 öğe yüklendi");
}

TEST_F(DropUploadTest, TwoQuickDropsBothUpload) {
  std::string a = file("one.txt", "1"), b = file("two.txt", "22");
  go_native_drop_add_path(a.c_str());
  go_native_drop_commit();
  go_native_drop_add_path(b.c_str());
  go_native_drop_commit();
  for (int i = 0; i < 1000 && !(uploaded("one.txt", "1") && uploaded("two.txt", "22")); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(uploaded("one.txt", "1"));
  EXPECT_TRUE(uploaded("two.txt", "22"));
  std::this_thread::sleep_for(500ms);  // both records are written right after their PUT
  // The record left is the one of whichever upload ended last.
  NativeDropInfo d = bridge->last();
  EXPECT_EQ(d.Text, "1 öğe yüklendi");
  EXPECT_TRUE(d.Paths == std::vector<std::string>{a} || d.Paths == std::vector<std::string>{b});
}

// While a drop uploads, the snapshot names its progress id and the board the
// bridge was given follows it there; once its outcome is stored, both are gone.
TEST_F(DropUploadTest, ARunningDropShowsItsProgress) {
  ASSERT_TRUE(standin.slowPut(256 * 1024));
  std::string content(768 * 1024, 'x');  // about 3 s
  std::string big = file("big.bin", content);
  EXPECT_FALSE(bridge->last().Upload.has_value());
  go_native_drop_add_path(big.c_str());
  go_native_drop_commit();

  std::string id;
  std::vector<std::int64_t> sent;
  for (int i = 0; i < 1000; ++i) {
    NativeDropInfo d = bridge->last();
    if (d.Kind == "upload") break;  // its outcome
    if (d.Upload) {
      if (id.empty()) id = *d.Upload;
      EXPECT_EQ(*d.Upload, id);
      nlohmann::ordered_json j = d;
      EXPECT_EQ(j.dump(), R"({"kind":"","text":"","count":0,"ts":0,"paths":null,"upload":")" + id + R"("})");
      if (auto p = uploads->find(id)) {
        UploadProgress::Snapshot s = p->snapshot();
        EXPECT_EQ(s.total, static_cast<std::int64_t>(content.size()));
        if (sent.empty() || s.sent != sent.back()) sent.push_back(s.sent);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(id.rfind("drop-", 0), 0u) << id;
  // The server leg was seen moving, not only its start or end.
  EXPECT_GE(sent.size(), 3u);
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));

  NativeDropInfo done = waitForUpload({big});
  EXPECT_EQ(done.Text, "1 öğe yüklendi");
  EXPECT_FALSE(done.Upload.has_value());
  nlohmann::ordered_json j = done;
  EXPECT_FALSE(j.contains("upload"));
  EXPECT_EQ(uploads->find(id), nullptr);
  EXPECT_TRUE(uploaded("big.bin", content));
}

}  // namespace
}  // namespace qf
