// Uploads from disk against the stand-in server and a real WebDAV server
// (nginx), the landed files compared byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/upload_fixtures.h"
#include "support/standin.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::NginxDav;
using test::patternBytes;
using test::readFile;
using test::ScratchDir;
using test::treeOf;
using test::writeFile;
using testing::HasSubstr;
namespace fs = std::filesystem;

// One server that files are put to, and the folder where they land.
struct Peer {
  std::string name, baseURL;
  fs::path landing;
  std::string token;  // "" where the server asks for none
};

class Uploads : public test::WithStandInAndNginx {
 protected:
  Peer standinPeer() { return {"stand-in", standin().baseURL(), standin().dataDir(), standin().login()}; }
  Peer nginxPeer() { return {"nginx", nginx().baseURL(), nginx().root(), ""}; }
  std::vector<Peer> peers() { return {standinPeer(), nginxPeer()}; }

  static std::unique_ptr<Client> clientFor(const Peer& p) {
    auto c = std::make_unique<Client>(p.baseURL, "", "");
    if (!p.token.empty()) c->SetToken(p.token, "demo", "user");
    return c;
  }

  std::vector<nlohmann::json> putsSeen() {
    std::vector<nlohmann::json> out;
    for (const auto& r : standin().requests())
      if (r.value("method", "") == "PUT") out.push_back(r);
    return out;
  }

  ScratchDir local_;
};

void expectResult(const UploadResult& r, const std::string& name, const std::string& path, std::int64_t size,
                  bool ok, const std::string& error = "") {
  EXPECT_EQ(r.Name, name);
  EXPECT_EQ(r.Path, path);
  EXPECT_EQ(r.Size, size);
  EXPECT_EQ(r.OK, ok);
  EXPECT_EQ(r.Error, error);
}

TEST_F(Uploads, AwkwardNamesLandWhole) {
  struct Case {
    std::string local, remote;
  };
  const Case cases[] = {
      {"  kenarda boşluk.txt ", "kenarda boşluk.txt"},  // every part of a remote path is trimmed
      {"a#b.txt", "a#b.txt"},
      {"soru?işareti", "soru?işareti"},
      {"yüzde%41.txt", "yüzde%41.txt"},  // must not arrive decoded as "yüzdeA"
      {"çğıöşü ÇĞİÖŞÜ.md", "çğıöşü ÇĞİÖŞÜ.md"},
      {"+&=@$.bin", "+&=@$.bin"},
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(cases); ++i) {
    writeFile(local_ / cases[i].local, patternBytes(1000 + i * 777, static_cast<unsigned>(i)));
    paths.push_back((local_ / cases[i].local).string());
  }
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    auto uploaded = clientFor(peer)->UploadLocalPaths(Context::background(), paths, " /Belgeler/ ");
    ASSERT_FALSE(uploaded.err) << uploaded.err.text();
    auto results = uploaded.value();
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].local);
      std::string bytes = patternBytes(1000 + i * 777, static_cast<unsigned>(i));
      expectResult(results[i], cases[i].local, "Belgeler/" + cases[i].remote, static_cast<std::int64_t>(bytes.size()),
                   true);
      EXPECT_EQ(readFile(peer.landing / "Belgeler" / cases[i].remote), bytes);
    }
    EXPECT_EQ(treeOf(peer.landing / "Belgeler").size(), std::size(cases));
  }
}

// Photos/ holds files, a nested folder, an empty folder, a link to a file
// (sent as that file under the link's name), a link to a folder (not
// followed), a dangling link, a named pipe and a socket (neither opened).
TEST_F(Uploads, FolderTreeKeepsItsShapeAndSkipsSpecialEntries) {
  fs::path photos = local_ / "Photos";
  writeFile(photos / "a.txt", "birinci\n");
  writeFile(photos / "b" / "c" / "d.bin", patternBytes(300000, 4));
  writeFile(photos / "x" / "y.jpg", patternBytes(70000, 5));
  writeFile(photos / "B.txt", "büyük harf önce gelir\n");
  writeFile(photos / "ü.txt", "ASCII olmayan en sona\n");
  fs::create_directories(photos / "empty");
  fs::create_symlink(photos / "a.txt", photos / "link-to-a");
  fs::create_directory_symlink(photos / "b", photos / "dirlink");
  fs::create_symlink(photos / "nowhere", photos / "dangling");
  ASSERT_EQ(::mkfifo((photos / "pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = (photos / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    auto uploaded = clientFor(peer)->UploadLocalPaths(Context::background(), {photos.string() + "/"}, "docs");
    ASSERT_FALSE(uploaded.err) << uploaded.err.text();
    auto results = uploaded.value();
    // Depth first, names in byte order ("B" before "a", "ü" after "x").
    ASSERT_EQ(results.size(), 6u);
    expectResult(results[0], "B.txt", "docs/Photos/B.txt", 25, true);
    expectResult(results[1], "a.txt", "docs/Photos/a.txt", 8, true);
    expectResult(results[2], "d.bin", "docs/Photos/b/c/d.bin", 300000, true);
    expectResult(results[3], "link-to-a", "docs/Photos/link-to-a", 8, true);
    expectResult(results[4], "y.jpg", "docs/Photos/x/y.jpg", 70000, true);
    expectResult(results[5], "ü.txt", "docs/Photos/ü.txt", 22, true);
    fs::path landed = peer.landing / "docs" / "Photos";
    EXPECT_EQ(treeOf(landed), (std::vector<std::string>{"B.txt", "a.txt", "b/", "b/c/", "b/c/d.bin", "link-to-a", "x/",
                                                        "x/y.jpg", "ü.txt"}));
    EXPECT_EQ(readFile(landed / "B.txt"), "büyük harf önce gelir\n");
    EXPECT_EQ(readFile(landed / "link-to-a"), "birinci\n");
    EXPECT_EQ(readFile(landed / "b" / "c" / "d.bin"), patternBytes(300000, 4));
    EXPECT_EQ(readFile(landed / "x" / "y.jpg"), patternBytes(70000, 5));
  }
  ::close(sock);
}

TEST_F(Uploads, OneConnectionCarriesEveryFileOfAFolder) {
  for (int i = 0; i < 20; ++i) writeFile(local_ / "many" / ("f" + std::to_string(100 + i)), patternBytes(4096, i));
  auto uploaded = clientFor(nginxPeer())->UploadLocalPaths(Context::background(), {(local_ / "many").string()}, "");
  ASSERT_FALSE(uploaded.err) << uploaded.err.text();
  auto results = uploaded.value();
  ASSERT_EQ(results.size(), 20u);
  for (const auto& r : results) EXPECT_TRUE(r.OK) << r.Path << " " << r.Error;
  // nginx logs a request just after answering it.
  ASSERT_TRUE(test::waitUntil([&] { return nginx().accessLines("PUT").size() >= 20; }));
  std::vector<std::string> puts = nginx().accessLines("PUT");
  ASSERT_EQ(puts.size(), 20u);
  std::string firstConnection = puts[0].substr(0, puts[0].find(' '));
  for (const auto& line : puts) EXPECT_EQ(line.substr(0, line.find(' ')), firstConnection) << line;
}

TEST_F(Uploads, EmptyFolderGivesNoResult) {
  fs::create_directories(local_ / "bos" / "ic");
  for (const Peer& peer : peers()) {
    SCOPED_TRACE(peer.name);
    auto uploaded = clientFor(peer)->UploadLocalPaths(Context::background(), {(local_ / "bos").string()}, "x");
    ASSERT_FALSE(uploaded.err);
    auto results = uploaded.value();
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(fs::exists(peer.landing / "x"));
  }
}

// Every problem becomes the result of its own path and the next one follows.
TEST_F(Uploads, FailuresStayWithTheirOwnPath) {
  std::string missing = (local_ / "yok.txt").string();
  std::string fifo = (local_ / "boru").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  writeFile(local_ / "iyi.txt", "iyi\n");
  writeFile(local_ / "yasak.txt", "yasak\n");
  ASSERT_TRUE(standin().override({.method = "PUT", .path = "/docs/yasak.txt", .status = 403}));

  auto uploaded = clientFor(standinPeer())
                     ->UploadLocalPaths(Context::background(),
                                        {missing, fifo, "/dev/null", (local_ / "yasak.txt").string(),
                                         (local_ / "iyi.txt").string()},
                                        "docs");
  ASSERT_FALSE(uploaded.err) << uploaded.err.text();
  auto results = uploaded.value();
  ASSERT_EQ(results.size(), 5u);
  expectResult(results[0], "yok.txt", missing, 0, false, "stat " + missing + ": no such file or directory");
  expectResult(results[1], "boru", "docs/boru", 0, false, "open " + fifo + ": not a regular file");
  expectResult(results[2], "null", "docs/null", 0, false, "open /dev/null: not a regular file");
  expectResult(results[3], "yasak.txt", "docs/yasak.txt", 6, false, "HTTP 403");
  expectResult(results[4], "iyi.txt", "docs/iyi.txt", 4, true);
  EXPECT_EQ(readFile(standin().dataDir() + "/docs/iyi.txt"), "iyi\n");
  EXPECT_EQ(putsSeen().size(), 2u);  // nothing went out for the missing and special paths
}

// A kept-alive connection the server gave up on (it restarted, or closed it
// just as the next request went out) shows up as a request dropped without
// an answer. That file is sent again on a fresh connection, from its start.
TEST_F(Uploads, DroppedKeptAliveConnectionSendsTheFileAgain) {
  writeFile(local_ / "bir.txt", "bir\n");
  writeFile(local_ / "iki.txt", patternBytes(300 << 10, 7));
  ASSERT_TRUE(standin().override({.method = "PUT", .path = "/docs/iki.txt", .drop = true, .times = 1}));
  auto uploaded = clientFor(standinPeer())
                     ->UploadLocalPaths(Context::background(),
                                        {(local_ / "bir.txt").string(), (local_ / "iki.txt").string()}, "docs");
  ASSERT_FALSE(uploaded.err) << uploaded.err.text();
  auto results = uploaded.value();
  ASSERT_EQ(results.size(), 2u);
  expectResult(results[0], "bir.txt", "docs/bir.txt", 4, true);
  expectResult(results[1], "iki.txt", "docs/iki.txt", 300 << 10, true);
  EXPECT_EQ(readFile(standin().dataDir() + "/docs/iki.txt"), patternBytes(300 << 10, 7));
  EXPECT_EQ(putsSeen().size(), 3u);  // the dropped one, then the same file again
}

// nginx refuses before it reads the body; a large body must not turn the
// refusal into a broken connection.
TEST_F(Uploads, RealServerRefusal) {
  writeFile(local_ / "a.txt", "a");
  writeFile(local_ / "b.bin", patternBytes(20u << 20, 3));
  writeFile(local_ / "c.txt", "c");
  auto client = clientFor(nginxPeer());
  auto uploaded = client->UploadLocalPaths(
      Context::background(), {(local_ / "a.txt").string(), (local_ / "b.bin").string()}, "locked");
  ASSERT_FALSE(uploaded.err);
  auto results = uploaded.value();
  ASSERT_EQ(results.size(), 2u);
  expectResult(results[0], "a.txt", "locked/a.txt", 1, false, "HTTP 403");
  expectResult(results[1], "b.bin", "locked/b.bin", 20 << 20, false, "HTTP 403");
  // The connection after a refusal still serves the next file.
  results = client->UploadLocalPaths(Context::background(), {(local_ / "c.txt").string()}, "").value();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].OK) << results[0].Error;
}

// "." and ".." segments would climb or stand still inside the share, so
// such a path is never sent, whatever blanks surround the dots.
TEST_F(Uploads, DotSegmentsAreNeverSent) {
  struct Case {
    std::string remote;
    bool sent;
  };
  const Case cases[] = {
      {"..", false},          {"../a.txt", false},     {"docs/../../a.txt", false}, {"docs/./a.txt", false},
      {"docs/ .. /a", false}, {"a/.", false},          {"/../a", false},            {"...", true},
      {"a..b/c.", true},      {".gizli/.a.txt", true}, {"/baştaki/eğik.txt", true},
      {std::string("docs/a\0b.txt", 12), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    ASSERT_TRUE(standin().reset());
    auto client = clientFor(standinPeer());
    std::string bytes = "x";
    BodySource src;
    src.size = 1;
    src.read = [&bytes](char* buf, size_t len, std::string&) -> long long {
      if (bytes.empty()) return 0;
      buf[0] = bytes[0];
      bytes.clear();
      return 1;
    };
    Result<long> put = client->PutFile(Context::background(), c.remote, src);
    const Error& err = put.err;
    if (c.sent) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(put.value(), 201);
      EXPECT_EQ(putsSeen().size(), 1u);
    } else {
      std::string shown = c.remote[0] == '/' ? c.remote.substr(1) : c.remote;
      EXPECT_EQ(err.text(), "güvensiz uzak yol: " + shown);
      EXPECT_TRUE(putsSeen().empty());
    }
  }

  // Through the upload of a folder: the target climbs, each file fails.
  ASSERT_TRUE(standin().reset());
  writeFile(local_ / "k" / "a.txt", "a");
  auto uploaded = clientFor(standinPeer())->UploadLocalPaths(Context::background(), {(local_ / "k").string()}, "../yukari");
  ASSERT_FALSE(uploaded.err);
  auto results = uploaded.value();
  ASSERT_EQ(results.size(), 1u);
  expectResult(results[0], "a.txt", "../yukari/k/a.txt", 1, false, "güvensiz uzak yol: ../yukari/k/a.txt");
  EXPECT_TRUE(putsSeen().empty());
}

// A system call sees a path only up to its first NUL: "D\0/z" would be
// examined as the folder D and walked below itself without end, "f\0/x" would
// send the file f as x. Such a path fails alone; a target holding a NUL
// fails each file.
TEST_F(Uploads, PathsHoldingNulAreNeverExaminedNorSent) {
  writeFile(local_ / "dolu" / "a.txt", "gizli");
  writeFile(local_ / "b.txt", "b");
  const std::string dir = (local_ / "dolu").string(), nul(1, '\0');
  auto uploaded = clientFor(standinPeer())
                     ->UploadLocalPaths(Context::background(),
                                        {dir + nul + "/z", dir + "/a.txt" + nul + "/x", (local_ / "b.txt").string()},
                                        "hedef");
  ASSERT_FALSE(uploaded.err);
  auto results = uploaded.value();
  ASSERT_EQ(results.size(), 3u);
  expectResult(results[0], "z", dir + nul + "/z", 0, false, "stat " + dir + nul + "/z: invalid argument");
  expectResult(results[1], "x", dir + "/a.txt" + nul + "/x", 0, false,
               "stat " + dir + "/a.txt" + nul + "/x: invalid argument");
  expectResult(results[2], "b.txt", "hedef/b.txt", 1, true);
  EXPECT_EQ(putsSeen().size(), 1u);

  ASSERT_TRUE(standin().reset());
  auto again = clientFor(standinPeer())->UploadLocalPaths(Context::background(), {dir}, "he" + nul + "def");
  ASSERT_FALSE(again.err);
  results = again.value();
  ASSERT_EQ(results.size(), 1u);
  expectResult(results[0], "a.txt", "he" + nul + "def/dolu/a.txt", 5, false,
               "güvensiz uzak yol: he" + nul + "def/dolu/a.txt");
  EXPECT_TRUE(putsSeen().empty());
}

TEST_F(Uploads, StalledServerTimesOutAndTheNextFileGoes) {
  writeFile(local_ / "1.txt", "bir");
  writeFile(local_ / "2.txt", "iki");
  ASSERT_TRUE(standin().override({.method = "PUT", .path = "/1.txt", .hang = true, .times = 1}));
  Peer peer = standinPeer();
  auto started = std::chrono::steady_clock::now();
  auto uploaded = clientFor(peer)->UploadLocalPaths(
      Context::background(), {(local_ / "1.txt").string(), (local_ / "2.txt").string()}, "");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(uploaded.err);
  auto results = uploaded.value();
  ASSERT_EQ(results.size(), 2u);
  expectResult(results[0], "1.txt", "1.txt", 3, false,
               peer.baseURL + ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin.");
  expectResult(results[1], "2.txt", "2.txt", 3, true);
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 20s);
}

// The stand-in reads slowly, so the file is still being read when the test
// changes it; the announced length must never go out with other bytes, nor
// a file that is no longer the one examined be reported as sent.
TEST_F(Uploads, FileChangingWhileSentFails) {
  const size_t size = 8u << 20;
  // Rewritten the way "cp" or a shell's ">" do: truncated, then written anew
  // (in one write, so that the file is short only for a moment).
  auto rewriteInPlace = [size](const fs::path& p) {
    const std::string fresh = patternBytes(size, 10);
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::write(::fileno(f), fresh.data(), fresh.size()), static_cast<ssize_t>(fresh.size()));
    std::fclose(f);
  };
  // New bytes over the old ones, nothing truncated: only the times tell.
  auto overwriteInPlace = [size](const fs::path& p) {
    const std::string fresh = patternBytes(size, 12);
    FILE* f = std::fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(fresh.data(), 1, fresh.size(), f), fresh.size());
    std::fclose(f);
  };
  auto replaceUnderItsName = [size](const fs::path& p) {
    writeFile(p.string() + ".yeni", patternBytes(size, 11));
    fs::rename(p.string() + ".yeni", p);
  };
  struct Case {
    const char* what;
    bool inFolder;  // sent as part of a folder, else by its own path
    std::function<void(const fs::path&)> change;
    std::vector<std::string> errors;  // what the failure may say, before the path
  };
  // A read that falls between a rewrite's truncation and its end sees the
  // file shorter than announced, which fails it as well.
  const Case cases[] = {
      {"shrinks", false, [](const fs::path& p) { fs::resize_file(p, 1 << 20); }, {"dosya gönderilirken küçüldü: "}},
      {"grows", false, [](const fs::path& p) { std::ofstream(p, std::ios::app) << "fazladan"; },
       {"dosya gönderilirken büyüdü: "}},
      {"rewritten", false, rewriteInPlace, {"dosya yüklenirken değişti: ", "dosya gönderilirken küçüldü: "}},
      {"rewritten-in-folder", true, rewriteInPlace,
       {"dosya yüklenirken değişti: ", "dosya gönderilirken küçüldü: "}},
      {"overwritten", false, overwriteInPlace, {"dosya yüklenirken değişti: "}},
      {"overwritten-in-folder", true, overwriteInPlace, {"dosya yüklenirken değişti: "}},
      {"replaced", false, replaceUnderItsName, {"dosya yüklenirken değişti: "}},
  };
  ASSERT_TRUE(standin().slowPut(2 << 20));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = local_ / (std::string(c.what) + "-klasor");
    const fs::path file = c.inFolder ? folder / "ic.bin" : local_ / (std::string(c.what) + ".bin");
    const fs::path landed = fs::path(standin().dataDir()) /
                            (c.inFolder ? folder.filename() / file.filename() : file.filename());
    writeFile(file, patternBytes(size, 9));
    auto client = clientFor(standinPeer());
    // The case before left its own put behind: wait for this file's.
    const size_t putsBefore = putsSeen().size();
    auto upload = std::async(std::launch::async, [&] {
      auto uploaded = client->UploadLocalPaths(Context::background(), {(c.inFolder ? folder : file).string()}, "");
      EXPECT_FALSE(uploaded.err) << uploaded.err.text();
      return uploaded.err ? std::vector<UploadResult>{} : uploaded.value();
    });
    ASSERT_TRUE(test::waitUntil([&] {
      auto puts = putsSeen();
      return puts.size() > putsBefore && puts.back().value("bodySize", 0) > (1 << 20);
    }));
    c.change(file);
    ASSERT_EQ(upload.wait_for(20s), std::future_status::ready);
    auto results = upload.get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].OK);
    EXPECT_EQ(results[0].Size, static_cast<std::int64_t>(size));
    bool told = false;
    for (const std::string& e : c.errors) told = told || results[0].Error.find(e + file.string()) != std::string::npos;
    EXPECT_TRUE(told) << results[0].Error;
    // The put is broken off before its last byte; the stand-in keeps what came.
    EXPECT_LT(readFile(landed).size(), size);
  }
}

// A folder nested deeper than the walk goes is reported once, with its
// path, and left unvisited; what lies above it is still sent.
TEST_F(Uploads, FolderNestedTooDeepIsReportedAndSkipped) {
  fs::path deep = local_ / "derin";
  std::string remote = "derin";
  for (int depth = 1; depth <= 130; ++depth) {
    deep /= "d";
    if (depth <= 129) remote += "/d";
  }
  fs::create_directories(deep);
  writeFile(deep / "dip.txt", "dip");
  writeFile(local_ / "derin" / "d" / "ust.txt", "ust");
  auto uploaded = clientFor(standinPeer())->UploadLocalPaths(Context::background(), {(local_ / "derin").string()}, "");
  ASSERT_FALSE(uploaded.err) << uploaded.err.text();
  auto results = uploaded.value();
  ASSERT_EQ(results.size(), 2u);
  fs::path refused = deep.parent_path();  // the 129th level
  expectResult(results[0], "d", remote, 0, false,
               "klasör çok derin (en çok 128 düzey), içindekiler atlandı: " + refused.string());
  expectResult(results[1], "ust.txt", "derin/d/ust.txt", 3, true);
  EXPECT_EQ(putsSeen().size(), 1u);
}

TEST_F(Uploads, EndedContextStopsTheWalkAndThenTheWhole) {
  writeFile(local_ / "klasor" / "a.txt", "a");
  writeFile(local_ / "sonra.txt", "b");
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto uploaded = clientFor(standinPeer())
                     ->UploadLocalPaths(ctx,
                                        {(local_ / "yok").string(), (local_ / "klasor").string(),
                                         (local_ / "sonra.txt").string(), (local_ / "klasor").string()},
                                        "");
  EXPECT_EQ(uploaded.err.text(), "operation canceled");
  // The files tried before the context ended are kept with its error.
  const auto& results = uploaded.partialValue();
  ASSERT_EQ(results.size(), 2u);  // the missing path, then the folder; nothing after the file
  EXPECT_EQ(results[0].Path, (local_ / "yok").string());
  expectResult(results[1], "klasor", "", 0, false, "operation canceled");
  EXPECT_TRUE(putsSeen().empty());
}

}  // namespace
}  // namespace qf
