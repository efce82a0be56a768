// "/api/upload", "/api/upload-local" and "/api/native-drop" through the real
// route table and HTTP server, putting files to the stand-in and to a real
// WebDAV server (nginx).
#include "panel/upload_endpoints.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/upload_fixtures.h"
#include "panel/form_body.h"
#include "panel/upload_endpoints_fixture.h"
#include "panel/local_handler.h"
#include "panel/panel_server.h"
#include "panel/remote_path_check.h"
#include "support/http_client.h"
#include "support/standin.h"

namespace qf::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The table fixes a depth count: a name adds one, ".." takes one away, "." and empty elements
// change nothing, and a path is unsafe once the count drops below zero. "docs/../../x" goes 1, 0,
// -1 and is refused, while "a/b/../../c" goes 1, 2, 1, 0, 1 and passes. The final depth alone does
// not decide: "../a/../b" is refused at its first element.
TEST(RemotePathCheck, ClimbingPathsAreUnsafe) {
  struct Case {
    std::string path;
    bool unsafe;
  };
  // Blanks, tabs and line breaks around the path are ignored, so " ../x " and "\t..\n" still count
  // as climbing. A leading slash makes the path rooted, and ".." at the root has nowhere to go,
  // hence false for "/../../etc". Dots that are part of a longer name, as in "..a" or "...", are
  // ordinary names.
  const Case cases[] = {
      {"..", true},          {"../", true},        {"docs/../../x", true}, {" ../x ", true},
      {"a/../..", true},     {"./..", true},       {"a/./../../b", true},  {"../a/../b", true},
      {"..//x", true},       {"", false},          {"   ", false},        {"docs/../x", false},
      {"/..", false},        {"/../../etc", false}, {"x/..", false},      {"...", false},
      {"/etc", false},       {"..a", false},       {"a..", false},        {"docs/..x/y", false},
      {"./x", false},        {"a/b/../../c", false}, {"\t..\n", true},    {"docs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnsafeRemotePath(c.path), c.unsafe) << "\"" << c.path << "\"";
}

// Two steps that work as a pair: formFileName cuts the folders off but passes no judgement, so
// "a/.." comes out as ".."; isSendableFileName then has to refuse it. A backslash is no separator
// here, and blanks around a name survive the cut.
TEST(FormFileName, KeepsTheLastElement) {
  const std::pair<std::string, std::string> names[] = {
      {"a.txt", "a.txt"}, {"x/y/z.txt", "z.txt"}, {"x/y/", "y"}, {"/", ""}, {"..", ".."},
      {"a/..", ".."},     {" b ", " b "},         {"C:\\d\\e.txt", "C:\\d\\e.txt"},
  };
  for (const auto& [declared, want] : names) EXPECT_EQ(formFileName(declared), want) << declared;
  // The check looks at the name without its surrounding blanks, so " .. " and "\t.\n" are refused
  // like their bare forms, while " a " passes.
  for (const char* bad : {"", " ", ".", "..", " .. ", "\t.\n"}) EXPECT_FALSE(isSendableFileName(bad)) << bad;
  for (const char* good : {"a", "...", ".a", "a.", " a "}) EXPECT_TRUE(isSendableFileName(good)) << good;
}



TEST_F(UploadEndpoints, FormAnswers) {
  useStandIn();
  const std::string a = formFilePart("file", "a.txt", "aaa");
  struct Case {
    const char* what;
    std::string method, query, contentType, body;
    long status;
    std::string answer;
    size_t puts;
  };
  // Left open inside the JSON string on purpose: each case appends its own reason and the closing
  // quote and brace.
  const std::string formErr = R"({"error":"Çok parçalı form hatası: )";
  // Precedence is the hard part here. A folder in the query beats the form's "path":
  // "?path=%20q%20" with "docs" in the form lands in q/b.txt, decoded and trimmed. If any file
  // part is called "file", the "files" parts are dropped without a result, so b.txt is missing
  // from that answer. A text part called "file" does not count as a file. Names that cannot be
  // sent are no form error: they answer 200 with "ok" false for each and put nothing.
  const Case cases[] = {
      {"GET", "GET", "", kFormType, "", 405, R"({"error":"POST bekleniyor"})", 0},
      {"PUT", "PUT", "", kFormType, a + formEnd(), 405, R"({"error":"POST bekleniyor"})", 0},
      {"JSON body", "POST", "", "application/json", "{}", 400, formErr + R"(içerik türü multipart/form-data değil"})", 0},
      {"no content type", "POST", "", "", a + formEnd(), 400, formErr + R"(içerik türü multipart/form-data değil"})",
       0},
      {"no boundary", "POST", "", "multipart/form-data", a + formEnd(), 400,
       formErr + R"(içerik türünde boundary yok"})", 0},
      {"another boundary", "POST", "", "multipart/form-data; boundary=Baska", a + formEnd(), 400,
       formErr + R"(gövde kapanış sınırından önce bitti"})", 0},
      {"truncated", "POST", "", kFormType, a + "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; fil", 400,
       formErr + R"(gövde kapanış sınırından önce bitti"})", 0},
      {"empty body", "POST", "", kFormType, "", 400, formErr + R"(gövde kapanış sınırından önce bitti"})", 0},
      {"path ..", "POST", "", kFormType, formTextPart("path", "..") + a + formEnd(), 400,
       R"({"error":"Güvensiz dosya yolu"})", 0},
      {"path climbing", "POST", "", kFormType, a + formTextPart("path", " docs/../../x ") + formEnd(), 400,
       R"({"error":"Güvensiz dosya yolu"})", 0},
      {"query path before form path", "POST", "?path=..", kFormType,
       formTextPart("path", "docs") + a + formEnd(), 400, R"({"error":"Güvensiz dosya yolu"})", 0},
      {"no file part", "POST", "", kFormType,
       formTextPart("file", "metin") + formTextPart("path", "docs") + formFilePart("diger", "x", "x") + formEnd(), 400,
       R"({"error":"Yüklenecek dosya seçilmedi"})", 0},
      {"an empty file input", "POST", "", kFormType, formFilePart("files", "", "") + formEnd(), 400,
       R"({"error":"Yüklenecek dosya seçilmedi"})", 0},
      {"file over files", "POST", "", kFormType,
       formFilePart("files", "b.txt", "bb") + a + formTextPart("path", "docs") + formFilePart("file", "c.txt", "") +
           formEnd(),
       200,
       R"({"count":2,"ok":true,"results":[{"name":"a.txt","path":"docs/a.txt","size":3,"ok":true},)"
       R"({"name":"c.txt","path":"docs/c.txt","size":0,"ok":true}]})",
       2},
      {"files when no file", "POST", "?path=%20q%20", kFormType,
       formFilePart("files", "b.txt", "bb") + formTextPart("path", "docs") + formEnd(), 200,
       R"({"count":1,"ok":true,"results":[{"name":"b.txt","path":"q/b.txt","size":2,"ok":true}]})", 1},
      {"names with folders", "POST", "", kFormType,
       formFilePart("files", "klasor/alt/d.txt", "d") + formFilePart("files", "/mutlak/e.txt", "e") + formEnd(), 200,
       R"({"count":2,"ok":true,"results":[{"name":"d.txt","path":"d.txt","size":1,"ok":true},)"
       R"({"name":"e.txt","path":"e.txt","size":1,"ok":true}]})",
       2},
      {"names that would climb", "POST", "", kFormType,
       formTextPart("path", "docs") + formFilePart("files", "..", "1") + formFilePart("files", "x/.", "2") +
           formFilePart("files", "/", "3") + formFilePart("files", "  ", "4") + formEnd(),
       200,
       R"({"count":0,"ok":false,"results":[{"name":"..","path":"docs/..","size":1,"ok":false},)"
       R"({"name":".","path":"docs/.","size":1,"ok":false},{"name":"","path":"docs","size":1,"ok":false},)"
       R"({"name":"  ","path":"docs","size":1,"ok":false}]})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must start from a PUT count of zero, or the two puts of "file over files" would be
    // added to the one expected next.
    ASSERT_TRUE(standin().reset());
    useStandIn();
    Headers h{{"X-Tray-Api-Key", kKey}};
    // An empty contentType means that no such header is passed on, which is a different request
    // from one with an empty value.
    if (!c.contentType.empty()) h.emplace_back("Content-Type", c.contentType);
    HttpResponse r = httpRequest(c.method, panel_->url("/api/upload" + c.query), c.body, h);
    expectJson(r, c.status, c.answer);
    EXPECT_EQ(putCount(), c.puts);
  }
  EXPECT_EQ(readFile(landed("docs/a.txt")), "aaa");
  EXPECT_EQ(readFile(landed("q/b.txt")), "bb");
}

// A failed transfer is not a failed request. The status stays 200, "count" holds the files that
// landed, and "ok" turns true as soon as one did, so a caller has to look at the single results to
// find the losses.
TEST_F(UploadEndpoints, FormTransfersThatFail) {
  const std::string body =
      formFilePart("files", "ret.txt", "r") + formFilePart("files", "kabul.txt", "k") + formEnd();
  // Every transfer refused: "ok" false and results without reasons.
  useStandIn();
  ASSERT_TRUE(standin().override({.method = "PUT", .path = "*", .status = 403}));
  expectJson(postForm(body), 200,
             R"({"count":0,"ok":false,"results":[{"name":"ret.txt","path":"ret.txt","size":1,"ok":false},)"
             R"({"name":"kabul.txt","path":"kabul.txt","size":1,"ok":false}]})");
  // One of two refused.
  ASSERT_TRUE(standin().reset());
  // The refusal of every path has to be gone before the next one is set up, or kabul.txt would
  // fail as well.
  useStandIn();
  ASSERT_TRUE(standin().override({.method = "PUT", .path = "/ret.txt", .status = 403}));
  expectJson(postForm(body), 200,
             R"({"count":1,"ok":true,"results":[{"name":"ret.txt","path":"ret.txt","size":1,"ok":false},)"
             R"({"name":"kabul.txt","path":"kabul.txt","size":1,"ok":true}]})");
  // Nobody answering at all.
  panel_ = std::make_unique<PanelServer>(
      newLocalHandler({std::make_shared<Client>("http://127.0.0.1:" + std::to_string(closedPort()), "", ""), kKey, ""}));
  // With nothing listening on the port the answer is the same, byte for byte, as with a 403 for
  // each file: this endpoint does not let its caller tell the two apart.
  expectJson(postForm(body), 200,
             R"({"count":0,"ok":false,"results":[{"name":"ret.txt","path":"ret.txt","size":1,"ok":false},)"
             R"({"name":"kabul.txt","path":"kabul.txt","size":1,"ok":false}]})");
}

TEST_F(UploadEndpoints, LocalAnswers) {
  useStandIn();
  writeFile(local_ / "a.txt", "aaa");
  writeFile(local_ / "b.txt", "bbbb");
  fs::create_directories(local_ / "bos");
  const std::string a = (local_ / "a.txt").string(), b = (local_ / "b.txt").string();
  const std::string missing = (local_ / "yok.txt").string();
  // Open like its counterpart for forms; the cases add the reason and close the string.
  const std::string bad = R"({"error":"Geçersiz istek: )";
  struct Case {
    const char* what;
    std::string method, body;
    long status;
    std::string answer;  // a prefix when it ends with "…"
    size_t puts;
  };
  // Entries are checked in order, and before the first transfer: with {a, missing} the good file
  // a.txt is not put either, and with {"x", missing} the answer names x. Climbing is tested before
  // absoluteness, so "../a.txt" is called unsafe and not relative. Entries are trimmed first,
  // which is why the missing path is reported without its blanks and "  \t" as an empty one. A
  // null entry acts like an empty text, null "paths" like absent ones, and text after the JSON
  // object is ignored. An empty folder yields "results":null and no empty array.
  const Case cases[] = {
      {"GET", "GET", "", 405, R"({"ok":false})", 0},
      {"DELETE", "DELETE", localBody({a}), 405, R"({"ok":false})", 0},
      {"empty body", "POST", "", 400, bad + "…", 0},
      {"broken JSON", "POST", R"({"paths":["/x")", 400, bad + "…", 0},
      {"an array", "POST", "[]", 400, bad + R"(gövde bir JSON nesnesi değil"})", 0},
      {"null", "POST", "null", 400, bad + R"(gövde bir JSON nesnesi değil"})", 0},
      {"paths a text", "POST", R"({"paths":"/x"})", 400, bad + R"(\"paths\" bir metin dizisi değil"})", 0},
      {"paths of numbers", "POST", R"({"paths":[1]})", 400, bad + R"(\"paths\" bir metin dizisi değil"})", 0},
      {"target a number", "POST", R"({"paths":["/x"],"targetPath":5})", 400,
       bad + R"(\"targetPath\" bir metin değil"})", 0},
      {"no paths", "POST", "{}", 400, R"({"error":"Yol verilmedi"})", 0},
      {"null paths", "POST", R"({"paths":null,"x":1})", 400, R"({"error":"Yol verilmedi"})", 0},
      {"empty paths", "POST", R"({"paths":[]} çöp)", 400, R"({"error":"Yol verilmedi"})", 0},
      {"relative", "POST", localBody({"docs/a.txt"}), 400, R"({"error":"Mutlak yol gerekli: docs/a.txt"})", 0},
      {"climbing", "POST", localBody({"../a.txt"}), 400, R"({"error":"Güvensiz yol: ../a.txt"})", 0},
      {"blank", "POST", localBody({"  \t"}), 400, R"({"error":"Güvensiz yol: "})", 0},
      {"null entry", "POST", R"({"paths":[null]})", 400, R"({"error":"Güvensiz yol: "})", 0},
      {"second missing", "POST", localBody({a, " " + missing + " "}), 400,
       R"({"error":"Dosya bulunamadı: )" + missing + "\"}", 0},
      {"second blank", "POST", localBody({a, ""}), 400, R"({"error":"Güvensiz yol: "})", 0},
      {"first relative", "POST", localBody({"x", missing}), 400, R"({"error":"Mutlak yol gerekli: x"})", 0},
      {"one empty folder", "POST", localBody({(local_ / "bos").string()}), 200,
       R"({"count":0,"ok":false,"partial":false,"results":null})", 0},
      {"two files", "POST", localBody({"  " + a, b}, "/docs/"), 200,
       R"({"count":2,"ok":true,"partial":false,"results":[{"name":"a.txt","path":"docs/a.txt","size":3,"ok":true},)"
       R"({"name":"b.txt","path":"docs/b.txt","size":4,"ok":true}]})",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(standin().reset());
    useStandIn();
    HttpResponse r = httpRequest(c.method, panel_->url("/api/upload-local"), c.body,
                                       {{"X-Tray-Api-Key", kKey}, {"Content-Type", "application/json"}});
    // "…" takes three bytes in UTF-8, hence the 3 in the sizes. The mark is used where the reason
    // comes from the JSON parser, so that its wording is not pinned down.
    if (c.answer.size() > 3 && c.answer.compare(c.answer.size() - 3, 3, "…") == 0) {
      EXPECT_EQ(r.status, c.status);
      // rfind with start position 0 can match at the very beginning or not at all, which makes
      // this a "starts with" test.
      EXPECT_EQ(r.body.rfind(c.answer.substr(0, c.answer.size() - 3), 0), 0u) << r.body;
    } else {
      expectJson(r, c.status, c.answer);
    }
    EXPECT_EQ(putCount(), c.puts);
  }
  EXPECT_EQ(readFile(landed("docs/b.txt")), "bbbb");
}

// A system call sees a path only up to its first NUL: "D\0/z" would be D,
// walked below itself without end, and "f\0/x" the file f stored as x. Such
// paths and names are refused before anything is sent, wherever they come from.
TEST_F(UploadEndpoints, PathsAndNamesHoldingNulAreRefused) {
  useStandIn();
  writeFile(local_ / "dolu" / "a.txt", "gizli");
  const std::string dir = (local_ / "dolu").string(), file = dir + "/a.txt";
  // Built by count and character, since a "\0" literal would be read as a C string and give an
  // empty one. Joined with +, it keeps the bytes that follow it.
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string endpoint, query, body, answer;
  };
  const std::string local = "/api/upload-local", form = "/api/upload";
  const std::string unsafeForm = R"({"error":"Güvensiz dosya yolu"})";
  // A faultless part placed ahead of the bad one. That it is not put either shows that the whole
  // form is checked first.
  const std::string good = formFilePart("file", "iyi.txt", "1");
  // The NUL arrives raw in some cases and as %00 in others (filename*, the query), so the check
  // has to run on decoded values: looking at the raw text would let "a%00b" through.
  const Case cases[] = {
      {"a folder, then NUL", local, "", localBody({dir + nul + "/z"}),
       R"({"error":"Güvensiz yol: )" + dir + R"(\u0000/z"})"},
      {"a file, then NUL and another name", local, "", localBody({file + nul + "/innocent.txt"}, "nulname"),
       R"({"error":"Güvensiz yol: )" + file + R"(\u0000/innocent.txt"})"},
      {"a good path before it", local, "", localBody({file, file + nul}),
       R"({"error":"Güvensiz yol: )" + file + R"(\u0000"})"},
      {"the target", local, "", localBody({file}, " nul" + nul + "name "),
       R"({"error":"Güvensiz yol: nul\u0000name"})"},
      {"a file name", form, "", good + formFilePart("file", "a" + nul + "b", "2") + formEnd(), unsafeForm},
      {"a file name, percent-encoded", form, "",
       "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename*=UTF-8''a%00b\r\n\r\n2\r\n" + formEnd(),
       unsafeForm},
      {"the form's folder", form, "", good + formTextPart("path", "do" + nul + "cs") + formEnd(), unsafeForm},
      {"the query's folder", form, "?path=do%00cs", good + formEnd(), unsafeForm},
  };
  // The tree is compared as well as the PUT count, because a folder made on the server would leave
  // that count at zero.
  const std::vector<std::string> stored = treeOf(standin().dataDir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string type = c.endpoint == form ? kFormType : "application/json";
    HttpResponse r = httpRequest("POST", panel_->url(c.endpoint + c.query), c.body,
                                       {{"X-Tray-Api-Key", kKey}, {"Content-Type", type}});
    expectJson(r, 400, c.answer);
    EXPECT_EQ(putCount(), 0u);
    EXPECT_EQ(treeOf(standin().dataDir()), stored);
  }
}

// "count" is about files, "partial" about the entries the caller named. In the first request two
// of three files land and both entries count as done, so it is not partial; in the second a named
// file itself fails while the other lands, so it is. Unlike the form endpoint, this one gives a
// reason with each failed file.
TEST_F(UploadEndpoints, LocalPartialSuccess) {
  writeFile(local_ / "a.txt", "aaa");
  writeFile(local_ / "k" / "1.txt", "1");
  writeFile(local_ / "k" / "2.txt", "22");
  const std::string a = (local_ / "a.txt").string(), folder = (local_ / "k").string();
  useStandIn();
  // The override has to match the path as put: target, then the folder's own name, then the file
  // inside it.
  ASSERT_TRUE(standin().override({.method = "PUT", .path = "/hedef/k/1.txt", .status = 403}));
  // One of two entries fails: partial. The folder's own failure does not
  // count against the entries.
  expectJson(postLocal(localBody({a, folder}, "hedef")), 200,
             R"({"count":2,"ok":true,"partial":false,"results":[)"
             R"({"name":"a.txt","path":"hedef/a.txt","size":3,"ok":true},)"
             R"({"name":"1.txt","path":"hedef/k/1.txt","size":1,"ok":false,"error":"HTTP 403"},)"
             R"({"name":"2.txt","path":"hedef/k/2.txt","size":2,"ok":true}]})");
  ASSERT_TRUE(standin().reset());
  useStandIn();
  ASSERT_TRUE(standin().override({.method = "PUT", .path = "/hedef/a.txt", .status = 403}));
  expectJson(postLocal(localBody({a, (local_ / "k" / "2.txt").string()}, "hedef")), 200,
             R"({"count":1,"ok":true,"partial":true,"results":[)"
             R"({"name":"a.txt","path":"hedef/a.txt","size":3,"ok":false,"error":"HTTP 403"},)"
             R"({"name":"2.txt","path":"hedef/2.txt","size":2,"ok":true}]})");
  // A single folder is never partial, whatever failed inside it.
  ASSERT_TRUE(standin().reset());
  useStandIn();
  ASSERT_TRUE(standin().override({.method = "PUT", .path = "/k/1.txt", .status = 403}));
  HttpResponse r = postLocal(localBody({folder}));
  EXPECT_EQ(r.json()["partial"], false);
  EXPECT_EQ(r.json()["count"], 1);
}

// The same uploads against a real WebDAV server, landed bytes compared.
TEST_F(UploadEndpoints, RealServerGetsWhatWasSent) {
  useNginx();
  struct Named {
    std::string declared, stored;
  };
  // Names that break when a URL is built carelessly: an unescaped "#" or "?" would end the path
  // early, and "%41" would reach the server as "A". In the form, %22, %0D and %0A stand for the
  // quote and line break that a quoted name cannot hold and are decoded, while %41 stays as it is.
  // The blanks around the first name are gone once it is stored.
  const Named names[] = {{" boşluk kenarda.txt ", "boşluk kenarda.txt"},
                         {"a#b?c.txt", "a#b?c.txt"},
                         {"yüzde%41.txt", "yüzde%41.txt"},
                         {"klasör/ıçöğüş.bin", "ıçöğüş.bin"},
                         {"rapor %22son%22.bin", "rapor \"son\".bin"},
                         {"iki%0D%0Asatır.txt", "iki\r\nsatır.txt"}};
  std::string body = formTextPart("path", " Yüklemeler ");
  // Size and pattern both depend on i, so contents swapped between two files would show.
  for (size_t i = 0; i < std::size(names); ++i)
    body += formFilePart("files", names[i].declared, patternBytes(5000 + i, static_cast<unsigned>(i)));
  HttpResponse r = postForm(body + formEnd());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["count"], std::size(names));
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(readFile(nginx().root() / "Yüklemeler" / names[i].stored), patternBytes(5000 + i, static_cast<unsigned>(i)))
        << names[i].declared;

  writeFile(local_ / "Fotoğraflar" / "yaz" / "deniz #1.jpg", patternBytes(123456, 7));
  writeFile(local_ / "Fotoğraflar" / "kış.jpg", patternBytes(654, 8));
  // An empty folder is left out: the tree expected below has no "boş", and "count" covers just the
  // two files.
  fs::create_directories(local_ / "Fotoğraflar" / "boş");
  r = postLocal(localBody({(local_ / "Fotoğraflar").string()}, "arşiv"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["count"], 2);
  EXPECT_EQ(treeOf(nginx().root() / "arşiv"),
            (std::vector<std::string>{"Fotoğraflar/", "Fotoğraflar/kış.jpg", "Fotoğraflar/yaz/",
                                      "Fotoğraflar/yaz/deniz #1.jpg"}));
  EXPECT_EQ(readFile(nginx().root() / "arşiv" / "Fotoğraflar" / "yaz" / "deniz #1.jpg"), patternBytes(123456, 7));

  // A folder the server refuses.
  writeFile(local_ / "x.txt", "x");
  // When the sole entry fails, "partial" stays false and "ok" is false too.
  expectJson(postLocal(localBody({(local_ / "x.txt").string()}, "locked")), 200,
             R"({"count":0,"ok":false,"partial":false,"results":[)"
             R"({"name":"x.txt","path":"locked/x.txt","size":1,"ok":false,"error":"HTTP 403"}]})");
}

// The first 32 MiB stay in memory, the rest goes to private files that are
// gone right after the answer.
TEST_F(UploadEndpoints, LargeFormSpillsAndCleansUp) {
  useNginx();
  // 100 MiB is 104857600 bytes, the size in the answer below. About 68 MiB of it exceed the memory
  // budget, enough to keep the spill folder around while the test looks for it.
  const std::string big = patternBytes(100u << 20, 11);
  const std::string body = formFilePart("file", "buyuk.bin", big) + formFilePart("file", "kucuk.txt", "k") + formEnd();
  // Posted from another thread, since the folder can be seen only while the request is running.
  auto answer = std::async(std::launch::async, [&] { return postForm(body); });
  // The wait also ends when the answer is there, so that an early failure does not cost the full
  // 60 s. The second look at the folders tells which of the two ended it.
  bool sawSpill = waitUntil([&] { return spillFolders() > 0 || answer.wait_for(0s) == std::future_status::ready; },
                            60s) &&
                  spillFolders() > 0;
  EXPECT_TRUE(sawSpill);
  HttpResponse r = answer.get();
  expectJson(r, 200,
             R"({"count":2,"ok":true,"results":[{"name":"buyuk.bin","path":"buyuk.bin","size":104857600,"ok":true},)"
             R"({"name":"kucuk.txt","path":"kucuk.txt","size":1,"ok":true}]})");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 100 MiB of bytes.
  EXPECT_TRUE(readFile(nginx().root() / "buyuk.bin") == big);
  // Polled, because the answer may reach the client a moment before the folder is removed.
  EXPECT_TRUE(waitUntil([&] { return spillFolders() == 0; }));
}


TEST_F(UploadEndpoints, ClientGoneWhileSendingLeavesNothing) {
  useStandIn();
  // The declared length is 100 MiB but only some 48 MiB follow, so the panel is still waiting for
  // the rest when the client leaves.
  RawRequest upload(panel_->port(), "/api/upload", kFormType, 100u << 20);
  upload.send(formFilePart("files", "a.bin", patternBytes(1000, 1)) +
              "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b.bin\"\r\n\r\n" +
              patternBytes(48u << 20, 2));
  // A spill folder proves that the panel has read past its 32 MiB budget, so the hang-up falls in
  // the middle of reading and not before it.
  EXPECT_TRUE(waitUntil([&] { return spillFolders() > 0; }));
  upload.hangUp();
  // The request ends on its own; its folder goes with it.
  EXPECT_TRUE(waitUntil([&] { return spillFolders() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return panel_->server().openConnections() == 0; }));
  // a.bin had arrived complete, yet it is not put: the form around it never ended.
  EXPECT_EQ(putCount(), 0u);
}

TEST_F(UploadEndpoints, ClientGoneWhileForwardingStopsTheTransfer) {
  useStandIn();
  ASSERT_TRUE(standin().slowPut(1 << 20));
  const std::string body = formFilePart("files", "yavas.bin", patternBytes(40u << 20, 3)) + formEnd();
  // Here the declared length is met in full. The form is complete, and the hang-up can only strike
  // the transfer to the server.
  RawRequest upload(panel_->port(), "/api/upload", kFormType, body.size());
  upload.send(body);
  auto forwarding = [&] {
    for (const auto& r : standin().requests())
      if (r.value("method", "") == "PUT" && r.value("bodySize", 0) > 0) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(forwarding, 30s));
  // 40 MiB do not fit into memory, so the folder exists throughout the transfer, and its removal
  // below can serve as the sign that the request has ended.
  EXPECT_FALSE(spillFolders() == 0);
  upload.hangUp();
  // Well before the transfer's own 8 s limit.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil([&] { return spillFolders() == 0; }));
  // Half of the transfer's own limit: a request that merely ran into its timeout would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(waitUntil([&] { return panel_->server().openConnections() == 0; }));
  // The stand-in keeps what it was sent, under the real name.
  EXPECT_LT(readFile(landed("yavas.bin")).size(), 40u << 20);
}

TEST_F(UploadEndpoints, ClientGoneDuringLocalUploadStopsIt) {
  useStandIn();
  ASSERT_TRUE(standin().slowPut(1 << 20));
  writeFile(local_ / "yavas.bin", patternBytes(40u << 20, 5));
  // A second, tiny file that would be put at once if the loop over the paths went on after the
  // cancel.
  writeFile(local_ / "sonra.txt", "s");
  const std::string body = localBody({(local_ / "yavas.bin").string(), (local_ / "sonra.txt").string()});
  RawRequest request(panel_->port(), "/api/upload-local", "application/json", body.size());
  request.send(body);
  // The count rises when a PUT begins and not when it is done, so 1 means that the first file is
  // on its way.
  ASSERT_TRUE(waitUntil([&] { return putCount() == 1; }, 30s));
  // Well into the body, with our kernel holding megabytes of it unsent.
  ASSERT_TRUE(waitUntil(
      [&] { return fs::exists(landed("yavas.bin")) && fs::file_size(landed("yavas.bin")) > (2u << 20); }, 30s));
  request.hangUp();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil([&] { return panel_->server().openConnections() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // not the transfer's own 8 s
  // The connection to the server is reset, not closed in order: what was
  // still on its way stays where it was, and the server's file stops
  // growing within a second.
  std::this_thread::sleep_until(started + 1s);
  // Two sizes taken 2 s apart have to agree. A single look could not tell a stopped transfer from
  // a slow one.
  const std::uintmax_t stored = fs::file_size(landed("yavas.bin"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(fs::file_size(landed("yavas.bin")), stored) << "the body went on arriving after the cancel";
  EXPECT_EQ(putCount(), 1u);  // the next file is not started for nobody
  EXPECT_LT(stored, 40u << 20);
  EXPECT_FALSE(fs::exists(landed("sonra.txt")));
}

TEST_F(UploadEndpoints, WriteErrorWhileSpillingAnswersClearly) {
  useStandIn();
  struct rlimit old;
  // The limit applies to the whole process, and the panel runs inside the test's own, so its spill
  // files are subject to it.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG
  // instead, and the panel gets an error it can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit is lowered; with the hard one untouched, the old value can be put back
  // without privileges.
  small.rlim_cur = 1u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 40 MiB minus the 32 MiB kept in memory leaves about 8 MiB to spill, far beyond the 1 MiB a
  // file may now hold. Limit and handler are restored before the checks, so that a failing check
  // reports under normal conditions.
  HttpResponse r = postForm(formFilePart("file", "a.bin", patternBytes(40u << 20, 4)) + formEnd());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  expectJson(r, 400, R"({"error":"Çok parçalı form hatası: geçici dosyaya yazılamadı: file too large"})");
  EXPECT_EQ(putCount(), 0u);
}

TEST_F(UploadEndpoints, NativeDropSnapshot) {
  useStandIn();
  auto get = [&](const Headers& h) { return httpGet(panel_->url("/api/native-drop"), h); };
  // Before any drop the keys are all present with empty values, and "paths" is null, not an empty
  // array.
  expectJson(get({{"X-Tray-Api-Key", kKey}}), 200, R"({"kind":"","text":"","count":0,"ts":0,"paths":null})");
  HttpResponse refused = get({});
  EXPECT_EQ(refused.status, 403);
  // The desktop's snapshot, written as it stands.
  desktop->setDrop({"upload", "2 öğe yüklendi", 2, 1765000000123, std::vector<std::string>{"/a <b>", "/c"}, std::nullopt});
  // The key is accepted as a "token" in the query as well as in the header, and POST works like
  // GET.
  HttpResponse r = httpRequest("POST", panel_->url("/api/native-drop?token=" + kKey));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"kind":"upload","text":"2 öğe yüklendi","count":2,"ts":1765000000123,)"
                    R"("paths":["/a \u003cb\u003e","/c"]})"
                    "\n");
  // A drop still uploading adds its progress id after the other keys.
  desktop->setDrop({"diag", "[GTK data] target=text/uri-list len=0 uris=0", 0, 1765000000124, std::nullopt, "drop-3"});
  // An absent value is treated in two ways: missing paths are written as null, while the "upload"
  // key is left out when there is no id, as in the answer above.
  EXPECT_EQ(get({{"X-Tray-Api-Key", kKey}}).body,
            R"({"kind":"diag","text":"[GTK data] target=text/uri-list len=0 uris=0","count":0,"ts":1765000000124,)"
            R"("paths":null,"upload":"drop-3"})"
            "\n");
}

}  // namespace
}  // namespace qf::test
