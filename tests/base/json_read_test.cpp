// The one reader of outside JSON and its reading of escapes of lone UTF-16
// surrogates, which browsers take for U+FFFD.
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(ReadJson, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const struct {
    const char* name;
    std::string text;
    std::string value;  // the one string the text holds
  } cases[] = {
      {"a lone low one", R"("\udc00")", kFffd},
      {"a high one at the end", R"("ali\ud83d")", "ali" + kFffd},
      {"a pair stays a pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"a high one before a pair", R"("\ud800\ud800\udc00")", kFffd + "\xF0\x90\x80\x80"},
      {"low before high is no pair", R"("\ude00\ud83d")", kFffd + kFffd},
      {"upper-case digits", R"("\uDBFFx")", kFffd + "x"},
      {"an escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
      {"a lone one after an escaped backslash", R"("\\\ud800")", "\\" + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::json> read = readJson(c.text);
    ASSERT_FALSE(read.err) << read.err.text();
    EXPECT_EQ(read.value(), nlohmann::json(c.value));
  }
  // Keys too, and only the first value when asked for it.
  Result<nlohmann::json> key = readJson(R"({"\udfff":1} "\ud800)", false);
  ASSERT_FALSE(key.err) << key.err.text();
  EXPECT_EQ(key.value(), nlohmann::json({{kFffd, 1}}));
}

TEST(ReadJson, BrokenEscapesStayRefused) {
  for (const std::string text : {R"("\ud80")", R"("\ud800\x")", R"("\ud800\u12")", R"(\ud800)"}) {
    SCOPED_TRACE(text);
    Result<nlohmann::json> read = readJson(text);
    EXPECT_TRUE(read.err);
    EXPECT_EQ(read.err.text().find("json.exception"), std::string::npos) << read.err.text();
  }
}

}  // namespace
}  // namespace qf
