// Uploads on a slow or stuck server, through both upload endpoints: a
// transfer that keeps moving is never cut off, however long it takes; one
// the server stops taking, or takes only a trickle of, fails about 8 s
// after it stopped. The stand-in throttles its reading of the PUT body.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/scripted_server.h"
#include "panel/upload_endpoints_fixture.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::patternBytes;
using test::readFile;
using test::kKey;
using test::writeFile;

enum class Endpoint { form, path };

struct StallCase {
  const char* name;
  Endpoint endpoint;
  long bytesPerSec;              // the stand-in's reading rate, 0 for full speed
  std::optional<long> stopAfter;  // it reads no more after this many bytes
  size_t size;
  bool succeeds;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

// ~12 s at a steady 256 KiB/s; a server that stops after 1 MiB; a trickle
// of 100 B/s, under the floor of 1 KiB in 8 s.
const StallCase kCases[] = {
    {"FormSteady", Endpoint::form, 256 << 10, std::nullopt, 3u << 20, true},
    {"PathSteady", Endpoint::path, 256 << 10, std::nullopt, 3u << 20, true},
    {"FormServerStopsReading", Endpoint::form, 0, 1 << 20, 4u << 20, false},
    {"PathServerStopsReading", Endpoint::path, 0, 1 << 20, 4u << 20, false},
    {"FormTrickle", Endpoint::form, 100, std::nullopt, 1u << 20, false},
    {"PathTrickle", Endpoint::path, 100, std::nullopt, 1u << 20, false},
};

class UploadStalls : public test::UploadEndpoints, public testing::WithParamInterface<StallCase> {};

TEST_P(UploadStalls, OnlyAStoppedTransferFails) {
  const StallCase& c = GetParam();
  useStandIn();
  nlohmann::json throttle{{"bytesPerSec", c.bytesPerSec}, {"stopAfter", nullptr}};
  if (c.stopAfter) throttle["stopAfter"] = *c.stopAfter;
  ASSERT_EQ(test::httpRequest("POST", standin().baseURL() + "/__control/slow-put", throttle.dump()).status, 200);

  const std::string content = patternBytes(c.size, 5);
  auto started = std::chrono::steady_clock::now();
  test::HttpResponse r;
  if (c.endpoint == Endpoint::form) {
    r = postForm(test::formTextPart("path", "docs") + test::formFilePart("files", "buyuk.bin", content) +
                 test::formEnd());
  } else {
    writeFile(local_ / "buyuk.bin", content);
    r = postLocal(localBody({(local_ / "buyuk.bin").string()}, "docs"));
  }
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.error) << r.error.text();
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = nlohmann::json::parse(r.body);
  ASSERT_EQ(answer["results"].size(), 1u) << r.body;
  const auto& result = answer["results"][0];
  EXPECT_EQ(result["ok"], c.succeeds) << r.body;

  if (c.succeeds) {
    EXPECT_GT(took, 10s) << "the throttle did not hold the transfer back";
    EXPECT_TRUE(readFile(landed("docs/buyuk.bin")) == content) << "the stored file differs from the one sent";
    return;
  }
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 15s);
  // The form endpoint reports failures without a reason.
  if (c.endpoint == Endpoint::path)
    EXPECT_EQ(result["error"], standin().baseURL() + ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin.");
  else
    EXPECT_FALSE(result.contains("error"));
}

INSTANTIATE_TEST_SUITE_P(Throttled, UploadStalls, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// A server that answers at once and then reads none of the body, while it
// trickles its reply above the reply's own floor, or sends no more of it:
// the body's rule still holds, and the status answered is no outcome (a
// stalled reply once let it stand, so a body never read counted as sent).
class EarlyAnswer : public test::UploadEndpoints {};

TEST_F(EarlyAnswer, DoesNotHoldNorPassAnUploadItNeverReads) {
  const struct {
    const char* name;
    test::ScriptedServer::Script script;
  } cases[] = {
      {"reply stalled", {.reply = "HTTP/1.1 201 Created\r\nContent-Length: 100000000\r\n\r\nbaslangic",
                         .after = test::ScriptedServer::After::endless,
                         .filler = "",
                         .fillerPause = 60s}},
      {"reply trickling", {.reply = "HTTP/1.1 201 Created\r\nContent-Length: 100000000\r\n\r\n",
                           .after = test::ScriptedServer::After::endless,
                           .filler = std::string(1100, 'y'),
                           .fillerPause = 7s}},
  };
  writeFile(local_ / "buyuk.bin", patternBytes(20u << 20, 6));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer server(c.script);
    ASSERT_TRUE(server.ok());
    panel_ = std::make_unique<test::PanelServer>(
        newLocalHandler({std::make_shared<Client>(server.baseURL(), "", ""), kKey, ""}));

    auto started = std::chrono::steady_clock::now();
    test::HttpResponse r = postLocal(localBody({(local_ / "buyuk.bin").string()}));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.error) << r.error.text();
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = nlohmann::json::parse(r.body);
    ASSERT_EQ(answer["results"].size(), 1u) << r.body;
    EXPECT_EQ(answer["results"][0]["ok"], false) << r.body;
    EXPECT_EQ(answer["results"][0]["error"],
              server.baseURL() + ": Sunucu yanıt vermedi (Zaman aşımı). Adresi ve portu kontrol edin.");
    EXPECT_GE(took, 7500ms);
    EXPECT_LT(took, 15s);
  }
}

// While the panel puts a folder to a slow server, the progress route tells
// how far it has got, per file and overall, in bytes the server took; once
// the answer is out the upload is gone from it.
class UploadProgressRoute : public test::UploadEndpoints {};

TEST_F(UploadProgressRoute, FollowsTheServerLeg) {
  useStandIn();
  ASSERT_EQ(test::httpRequest("POST", standin().baseURL() + "/__control/slow-put",
                              R"({"bytesPerSec": 1048576, "stopAfter": null})").status, 200);
  const size_t size = 3u << 19;  // 1.5 MiB each, about 3 s in all
  writeFile(local_ / "klasor" / "a.bin", patternBytes(size, 1));
  writeFile(local_ / "klasor" / "b.bin", patternBytes(size, 2));
  auto progress = [&](const std::string& id) {
    auto r = test::httpRequest("GET", panel_->url("/api/upload-progress?id=" + id), "", {{"X-Tray-Api-Key", kKey}});
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body);
  };
  auto upload = std::async(std::launch::async, [&] {
    return test::httpRequest("POST", panel_->url("/api/upload-local"), localBody({(local_ / "klasor").string()}),
                             {{"X-Tray-Api-Key", kKey}, {"Content-Type", "application/json"}, {"X-Upload-Id", "yukleme-1"}},
                             60s);
  });
  std::vector<nlohmann::json> seen;
  while (upload.wait_for(100ms) != std::future_status::ready) {
    auto p = progress("yukleme-1");
    if (p["running"] == true) seen.push_back(p);
  }
  auto r = upload.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["count"], 2);
  EXPECT_EQ(progress("yukleme-1"), nlohmann::json({{"running", false}}));

  ASSERT_GT(seen.size(), 5u);
  bool midFirst = false, midSecond = false;
  std::int64_t last = 0;
  for (const auto& p : seen) {
    EXPECT_EQ(p["files"], 2);
    EXPECT_EQ(p["total"], 2 * size);
    EXPECT_GE(p["sent"].get<std::int64_t>(), last) << "progress went back";
    last = p["sent"];
    std::int64_t fileSent = p["fileSent"];
    if (p["fileIndex"] == 1 && p["name"] == "a.bin" && fileSent > 0 && fileSent < static_cast<std::int64_t>(size))
      midFirst = true;
    if (p["fileIndex"] == 2 && p["name"] == "b.bin" && p["sent"] > size && p["sent"] < 2 * size) midSecond = true;
  }
  EXPECT_TRUE(midFirst) << "never seen within the first file";
  EXPECT_TRUE(midSecond) << "never seen within the second file";

  // Unknown or unusable names, and anything but a read.
  EXPECT_EQ(progress("yok"), nlohmann::json({{"running", false}}));
  EXPECT_EQ(progress("%2E%2E"), nlohmann::json({{"running", false}}));
  auto post = test::httpRequest("POST", panel_->url("/api/upload-progress?id=a"), "", {{"X-Tray-Api-Key", kKey}});
  EXPECT_EQ(post.status, 405);
}

}  // namespace
}  // namespace qf
