// "/api/upload" puts a form's files only once the whole form has arrived and
// passed its checks. The stand-in writes a PUT into its target as it reads
// it, as many WebDAV servers do, so a put begun before that point and broken
// off would show as a cut-off file in place of the one already there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/upload_endpoints_fixture.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kMiB = 1u << 20;

TEST_F(UploadEndpoints, FormCutOffLeavesTheServersFileAsItWas) {
  useStandIn();
  const std::string before = patternBytes(3000, 40);
  writeFile(landed("ayni.bin"), before);
  const std::vector<std::string> stored = treeOf(standin().dataDir());
  struct Case {
    const char* what;
    size_t fileBytes;
    size_t sentBytes;  // of the file's content, before the hang-up
    bool spills;       // past the form's memory budget: the panel's reading can be watched
  };
  const Case cases[] = {
      {"in the middle of a file too large for memory", 48 * kMiB, 40 * kMiB, true},
      {"in the middle of a file kept in memory", 24 * kMiB, 20 * kMiB, false},
      {"after the file's last byte, before the closing boundary", 12 * kMiB, 12 * kMiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(landed("ayni.bin"), before);
    const std::string part = formFilePart("file", "ayni.bin", patternBytes(c.fileBytes, 41));
    const size_t head = part.find("\r\n\r\n") + 4;
    const std::string body = part + formEnd();
    RawRequest upload(panel_->port(), "/api/upload", kFormType, body.size());
    upload.send(body.substr(0, head + c.sentBytes));
    if (c.spills) {
      // The panel has read nearly all that was sent (its window holds the rest).
      ASSERT_TRUE(waitUntil([&] { return spilledBytes() + 2 * kMiB >= c.sentBytes; }, 30s));
      EXPECT_EQ(putCount(), 0u) << "the server saw the file while the form still arrived";
    }
    upload.hangUp();
    EXPECT_TRUE(waitUntil([&] { return panel_->server().openConnections() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return spillFolders() == 0; }));
    EXPECT_EQ(putCount(), 0u);
    EXPECT_TRUE(readFile(landed("ayni.bin")) == before) << "the file on the server changed";
    EXPECT_EQ(treeOf(standin().dataDir()), stored);
  }
}

// The folder is only known once the form has ended: a file that came before
// an unsafe one is never sent.
TEST_F(UploadEndpoints, FormRefusedAfterItsFileArrivedPutsNothing) {
  useStandIn();
  const std::string before = patternBytes(3000, 42);
  writeFile(landed("ayni.bin"), before);
  const std::vector<std::string> stored = treeOf(standin().dataDir());
  const std::string body =
      formFilePart("file", "ayni.bin", patternBytes(12 * kMiB, 43)) + formTextPart("path", "..") + formEnd();
  expectJson(postForm(body), 400, R"({"error":"Güvensiz dosya yolu"})");
  EXPECT_EQ(putCount(), 0u);
  EXPECT_TRUE(readFile(landed("ayni.bin")) == before) << "the file on the server changed";
  EXPECT_EQ(treeOf(standin().dataDir()), stored);
}

bool isSuccess(const std::string& accessLine) {
  return accessLine.size() >= 3 && accessLine.compare(accessLine.size() - 3, 1, "2") == 0;
}

// Forms of every shape against a real server: the folder anywhere in the
// form, several files, one name twice, unusual ends. The files land as the
// form says, each stored once, in form order.
TEST_F(UploadEndpoints, FormsLandAsTheySay) {
  useNginx();
  const std::string a = patternBytes(3 * kMiB, 31), b = patternBytes(3 * kMiB + 7, 32), small = patternBytes(5000, 33);
  struct Landed {
    std::string path, content;
  };
  struct Case {
    const char* what;
    std::string query, body, answer;
    std::vector<Landed> landed;  // in the order they are put
  };
  const std::string closing = "--XyZ--";
  const Case cases[] = {
      {"the folder comes after the file", "",
       formFilePart("file", "a.bin", a) + formTextPart("path", "sonra") + formEnd(),
       R"({"count":1,"ok":true,"results":[{"name":"a.bin","path":"sonra/a.bin","size":3145728,"ok":true}]})",
       {{"sonra/a.bin", a}}},
      {"a \"file\" part after \"files\"", "",
       formFilePart("files", "b.bin", b) + formFilePart("file", "k.txt", small) + formEnd(),
       R"({"count":1,"ok":true,"results":[{"name":"k.txt","path":"k.txt","size":5000,"ok":true}]})",
       {{"k.txt", small}}},
      {"two files", "?path=iki",
       formFilePart("file", "a.bin", a) + formFilePart("file", "k.txt", small) + formEnd(),
       R"({"count":2,"ok":true,"results":[{"name":"a.bin","path":"iki/a.bin","size":3145728,"ok":true},)"
       R"({"name":"k.txt","path":"iki/k.txt","size":5000,"ok":true}]})",
       {{"iki/a.bin", a}, {"iki/k.txt", small}}},
      {"one name twice: the later part wins", "",
       formFilePart("files", "x/ayni.bin", a) + formFilePart("files", "y/ayni.bin", b) + formEnd(),
       R"({"count":2,"ok":true,"results":[{"name":"ayni.bin","path":"ayni.bin","size":3145728,"ok":true},)"
       R"({"name":"ayni.bin","path":"ayni.bin","size":3145735,"ok":true}]})",
       {{"ayni.bin", a}, {"ayni.bin", b}}},
      {"no line break after the closing boundary", "", formFilePart("file", "a.bin", a) + closing,
       R"({"count":1,"ok":true,"results":[{"name":"a.bin","path":"a.bin","size":3145728,"ok":true}]})",
       {{"a.bin", a}}},
      {"text after the closing boundary", "", formFilePart("file", "a.bin", a) + closing + "\r\nson söz\r\n",
       R"({"count":1,"ok":true,"results":[{"name":"a.bin","path":"a.bin","size":3145728,"ok":true}]})",
       {{"a.bin", a}}},
      {"the usual form", "?path=tek", formFilePart("file", "a.bin", a) + formEnd(),
       R"({"count":1,"ok":true,"results":[{"name":"a.bin","path":"tek/a.bin","size":3145728,"ok":true}]})",
       {{"tek/a.bin", a}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nginx().clear();
    expectJson(postForm(c.body, c.query), 200, c.answer);
    std::vector<std::string> want, stored;
    for (const auto& l : c.landed) want.push_back(l.path);
    // nginx logs a request just after it has answered it.
    waitUntil(
        [&] {
          stored.clear();
          for (const auto& line : nginx().accessLines("PUT")) {
            size_t at = line.find("PUT /") + 5;
            if (isSuccess(line)) stored.push_back(line.substr(at, line.rfind(' ') - at));
          }
          return stored.size() >= want.size();
        },
        5s);
    EXPECT_EQ(stored, want);
    std::vector<std::string> files;
    for (const auto& entry : treeOf(nginx().root()))
      if (entry.back() != '/') files.push_back(entry);
    std::vector<std::string> distinct = want;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(files, distinct);
    // The last put of a path is what stays.
    for (const auto& l : c.landed) {
      if (&l == &c.landed.back() || l.path != c.landed.back().path) {
        EXPECT_TRUE(readFile(nginx().root() / l.path) == l.content) << l.path;
      }
    }
    EXPECT_TRUE(waitUntil([&] { return spillFolders() == 0; }));
  }
}

}  // namespace
}  // namespace qf::test
