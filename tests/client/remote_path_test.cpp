// Remote paths as tables: joining, and the per-file result with its JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"

namespace qf {
namespace {

// Checks two pure functions and one JSON conversion, without a server. Path parts are trimmed and
// joined, an HTTP status and an error are turned into an UploadResult, and that result is
// serialised with a fixed field order. The tests share no state, so rows and tests can be changed
// independently.
TEST(RemotePath, Join) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  // Each part loses white space and slashes at its ends, parts left empty are dropped, and the
  // rest are joined with "/". So {" /a/ ", "", "b"} becomes "a" and "b", hence "a/b", with no
  // doubled slash where the empty part stood.
  const Case cases[] = {
      {{}, ""},
      {{"", "a.txt"}, "a.txt"},
      {{"/docs/", "a.txt"}, "docs/a.txt"},
      {{"docs", "a.txt"}, "docs/a.txt"},
      {{" /a/ ", "", "b"}, "a/b"},
      {{" ", "//", " / "}, ""},
      {{"docs", "Photos", "x/y.jpg"}, "docs/Photos/x/y.jpg"},
      {{"a//b", "c"}, "a//b/c"},  // a "/" inside one text stays as it is
      {{"docs", "  boşluklu ad.txt  "}, "docs/boşluklu ad.txt"},
      {{"\t\n/x/\u00a0", "y"}, "x/y"},  // Unicode white space counts too
      {{"a", "///", "b/"}, "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.parts));
    EXPECT_EQ(joinRemotePath(c.parts), c.want);
  }
}

TEST(RemotePath, UploadResultJudgesStatusAndError) {
  struct Case {
    long status;
    std::string err;  // "" for none
    bool ok;
    std::string error;
  };
  // 199 and 300 sit just outside the accepted range 200 to 299. Without an error text the message
  // is built from the status; with one, that text is used unchanged.
  const Case cases[] = {
      {200, "", true, ""},
      {201, "", true, ""},
      {204, "", true, ""},
      {299, "", true, ""},
      {199, "", false, "HTTP 199"},
      {300, "", false, "HTTP 300"},
      {403, "", false, "HTTP 403"},
      {0, "bağlantı koptu", false, "bağlantı koptu"},
      {201, "gövde yarıda kaldı", false, "gövde yarıda kaldı"},  // an error outweighs any status
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.err);
    // An empty err has to become a default Error, which means no error. Name, path and size are
    // the same in each row because they must pass through whether the upload succeeded or not.
    UploadResult r = uploadResult("a.txt", "docs/a.txt", 12, c.status, c.err.empty() ? Error() : Error(c.err));
    EXPECT_EQ(r.Name, "a.txt");
    EXPECT_EQ(r.Path, "docs/a.txt");
    EXPECT_EQ(r.Size, 12);
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Error, c.error);
  }
}

TEST(RemotePath, ResultJsonKeepsFieldOrderAndDropsAnEmptyError) {
  // ordered_json keeps insertion order, whereas plain nlohmann::json sorts its keys, so the text
  // comparison would fail with that type.
  nlohmann::ordered_json ok = UploadResult{"a.txt", "docs/a.txt", 5, true, ""};
  EXPECT_EQ(ok.dump(), R"({"name":"a.txt","path":"docs/a.txt","size":5,"ok":true})");
  nlohmann::ordered_json failed = UploadResult{"b", "b", 0, false, "HTTP 403"};
  // Only an empty error is left out: a size of 0 and a false ok are still written.
  EXPECT_EQ(failed.dump(), R"({"name":"b","path":"b","size":0,"ok":false,"error":"HTTP 403"})");
  // 5 << 32 is 21,474,836,480, and its low 32 bits are all zero, so a size cut to 32 bits would
  // show up here as 0.
  nlohmann::ordered_json big = UploadResult{"c", "c", 5LL << 32, true, ""};
  EXPECT_EQ(big["size"].get<std::int64_t>(), 5LL << 32);
}

}  // namespace
}  // namespace qf
