// "/api/upload" putting a form's one file while the form still arrives: the
// put starts early, holds its last byte until the form's end confirms the
// length it announced, and is aborted (nothing stored) when the form turns
// out otherwise; the files then go as if nothing had been tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/upload_endpoints_fixture.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::expectJson;
using test::formEnd;
using test::formFilePart;
using test::formTextPart;
using test::HttpResponse;
using test::patternBytes;
using test::RawRequest;
using test::readFile;
using test::treeOf;
using test::UploadEndpoints;
using test::waitUntil;
namespace fs = std::filesystem;

constexpr size_t kBig = 9u << 20;  // large enough to be put early

bool isSuccess(const std::string& accessLine) {
  return accessLine.size() >= 3 && accessLine.compare(accessLine.size() - 3, 1, "2") == 0;
}

TEST_F(UploadEndpoints, FormFileReachesTheServerWhileTheFormArrives) {
  useStandIn();
  const std::string content = patternBytes(24u << 20, 21);
  const std::string body = formTextPart("path", "erken") + formFilePart("files", "tek.bin", content) + formEnd();
  RawRequest upload(panel_->port(), "/api/upload", test::kFormType, body.size());
  const size_t half = body.size() / 2;
  upload.send(body.substr(0, half));
  long long forwarded = -1;
  auto putUnderWay = [&] {
    for (const auto& r : standin().requests())
      if (r.value("method", "") == "PUT" && r.value("bodySize", 0LL) > 0) forwarded = r.value("bodySize", 0LL);
    return forwarded > 0;
  };
  // The rest of the form has not been sent yet.
  ASSERT_TRUE(waitUntil(putUnderWay, 30s));
  EXPECT_LT(forwarded, static_cast<long long>(half));
  EXPECT_FALSE(fs::exists(landed("erken/tek.bin")));
  upload.send(body.substr(half));
  std::string answer = upload.answer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"({"count":1,"ok":true,"results":[{"name":"tek.bin","path":"erken/tek.bin","size":25165824,)"
                        R"("ok":true}]})"),
            std::string::npos)
      << answer;
  EXPECT_TRUE(readFile(landed("erken/tek.bin")) == content);
  EXPECT_EQ(putCount(), 1u);
}

TEST_F(UploadEndpoints, FormCutOffWhileItsFileIsPutLeavesNothing) {
  useNginx();
  const std::string body = formFilePart("file", "yarim.bin", patternBytes(32u << 20, 22)) + formEnd();
  RawRequest upload(panel_->port(), "/api/upload", test::kFormType, body.size());
  upload.send(body.substr(0, body.size() / 2));
  // nginx keeps a body it is receiving in its own temporary folder.
  const fs::path nginxBodies = nginx().root().parent_path() / "nginx" / "body";
  auto receiving = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(nginxBodies, ec))
      if (e.is_regular_file(ec) && e.file_size(ec) > 0) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(receiving, 30s));
  upload.hangUp();
  EXPECT_TRUE(waitUntil([&] { return spillFolders() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return panel_->server().openConnections() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return nginx().accessLines("PUT").size() == 1; }));
  for (const auto& line : nginx().accessLines("PUT")) EXPECT_FALSE(isSuccess(line)) << line;
  EXPECT_EQ(treeOf(nginx().root()), std::vector<std::string>{});
}

// Forms whose file is not the last part, or whose end differs from the usual
// one, against a real server: whatever was tried early, the files land as
// the form says, each stored once, in form order.
TEST_F(UploadEndpoints, FormThatBeliesTheEarlyPutStillLandsRight) {
  useNginx();
  const std::string a = patternBytes(kBig, 31), b = patternBytes(kBig + 7, 32), small = patternBytes(5000, 33);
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
       R"({"count":1,"ok":true,"results":[{"name":"a.bin","path":"sonra/a.bin","size":9437184,"ok":true}]})",
       {{"sonra/a.bin", a}}},
      {"a \"file\" part after \"files\"", "",
       formFilePart("files", "b.bin", b) + formFilePart("file", "k.txt", small) + formEnd(),
       R"({"count":1,"ok":true,"results":[{"name":"k.txt","path":"k.txt","size":5000,"ok":true}]})",
       {{"k.txt", small}}},
      {"two files", "?path=iki",
       formFilePart("file", "a.bin", a) + formFilePart("file", "k.txt", small) + formEnd(),
       R"({"count":2,"ok":true,"results":[{"name":"a.bin","path":"iki/a.bin","size":9437184,"ok":true},)"
       R"({"name":"k.txt","path":"iki/k.txt","size":5000,"ok":true}]})",
       {{"iki/a.bin", a}, {"iki/k.txt", small}}},
      {"one name twice: the later part wins", "",
       formFilePart("files", "x/ayni.bin", a) + formFilePart("files", "y/ayni.bin", b) + formEnd(),
       R"({"count":2,"ok":true,"results":[{"name":"ayni.bin","path":"ayni.bin","size":9437184,"ok":true},)"
       R"({"name":"ayni.bin","path":"ayni.bin","size":9437191,"ok":true}]})",
       {{"ayni.bin", a}, {"ayni.bin", b}}},
      {"no line break after the closing boundary", "", formFilePart("file", "a.bin", a) + closing,
       R"({"count":1,"ok":true,"results":[{"name":"a.bin","path":"a.bin","size":9437184,"ok":true}]})",
       {{"a.bin", a}}},
      {"text after the closing boundary", "", formFilePart("file", "a.bin", a) + closing + "\r\nson söz\r\n",
       R"({"count":1,"ok":true,"results":[{"name":"a.bin","path":"a.bin","size":9437184,"ok":true}]})",
       {{"a.bin", a}}},
      {"the usual form", "?path=tek", formFilePart("file", "a.bin", a) + formEnd(),
       R"({"count":1,"ok":true,"results":[{"name":"a.bin","path":"tek/a.bin","size":9437184,"ok":true}]})",
       {{"tek/a.bin", a}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nginx().clear();
    expectJson(postForm(c.body, c.query), 200, c.answer);
    std::vector<std::string> want, stored;
    for (const auto& l : c.landed) want.push_back(l.path);
    // nginx logs a request just after it has answered it.
    waitUntil([&] {
      stored.clear();
      for (const auto& line : nginx().accessLines("PUT"))
        if (isSuccess(line)) stored.push_back(line.substr(line.find("PUT /") + 5, line.rfind(' ') - line.find("PUT /") - 5));
      return stored.size() >= want.size();
    }, 5s);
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
}  // namespace qf
