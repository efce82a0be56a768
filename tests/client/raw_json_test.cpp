// The audit log's one check of the server's JSON, and the raw texts of the
// array's elements that it hands on.
#include "client/raw_json.h"

#include "base/json_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qf {
namespace {

// Feeds tables of JSON texts to splitJsonArray and checks both outcomes. An accepted array must
// come back as the exact source text of its elements, and a refused text must give an error with a
// readable message. A top-level null is accepted as well and yields an empty optional, which is
// kept apart from the engaged but empty vector of "[ ]". The last test pins the nesting bound from
// both sides.
TEST(SplitJsonArray, ElementsAsWritten) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::vector<std::string>> elements;
  } cases[] = {
      {"null", " null ", std::nullopt},
      {"empty", "[ ]", std::vector<std::string>{}},
      {"white space between elements dropped, inside kept", "\n[ {\"a\" : [1, \"]\"]} ,\t\"x, y\" , -1.50e3,null ]\r\n",
       std::vector<std::string>{"{\"a\" : [1, \"]\"]}", "\"x, y\"", "-1.50e3", "null"}},
      {"escaped quotes and backslashes", R"(["a\\", "\"]", {"k\\\"":"}"}])",
       std::vector<std::string>{R"("a\\")", R"("\"]")", R"({"k\\\"":"}"})"}},
      {"escapes and non-ASCII kept", "[\"\\u00e7 \\ud83d\\ude00 ş\"]", std::vector<std::string>{"\"\\u00e7 \\ud83d\\ude00 ş\""}},
      // Allowed by the grammar and read by browsers, sent by JavaScript servers.
      {"lone surrogates kept", R"(["\ud800", "\udc00\ud800x", {"\uDBFF":"\\ud800"}, "\ud83d\ude00\ude00"])",
       std::vector<std::string>{R"("\ud800")", R"("\udc00\ud800x")", R"({"\uDBFF":"\\ud800"})", R"("\ud83d\ude00\ude00")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = splitJsonArray(c.text);
    ASSERT_FALSE(split.err) << split.err.text();
    EXPECT_EQ(split.value(), c.elements);
  }
}

TEST(SplitJsonArray, RefusesAllButOneArrayOrNull) {
  const std::string cases[] = {
      "",          "   ",         "{",         "[1,]",       "[,1]",        "{\"a\"}",       "{\"a\":}",
      "{\"a\":1,}", "{1:2}",      "[1 2]",     "[1}",        "{\"a\":1]",   "]",             "01",
      "1.",        ".5",          "1e",        "-",          "+1",          "tru",           "nul",
      "\"abc",     "\"a\\x\"",    "\"\\u12\"", "\"a\nb\"",   "[1] [2]",     "[1] x",         "NaN",
      "'a'",       "[\"a\xff\"]", "[\"\xed\xa0\x80\"]",      "[\"\\ud800\\x\"]", "[\"\\ud80\"]",
      "\xEF\xBB\xBF[]",           "{\"a\":1}", "\"text\"",   "42",          "true",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const Error err = splitJsonArray(text).err;
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.text().empty());
    // nlohmann's exception texts begin with "[json.exception", so this keeps the library's own
    // wording out of the message.
    EXPECT_EQ(err.text().find("json.exception"), std::string::npos) << err.text();
  }
}

TEST(SplitJsonArray, BoundsTheNesting) {
  // The outermost bracket pair is the array itself, so the split gives one element that is
  // kMaxJsonDepth - 1 levels deep.
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  auto split = splitJsonArray(deepest);
  ASSERT_FALSE(split.err) << split.err.text();
  const auto& elements = split.value();
  ASSERT_TRUE(elements);
  EXPECT_EQ(elements->size(), 1u);
  // The second depth, 1,048,576 levels, is one at which a parser recursing once per level could
  // run out of stack.
  for (size_t depth : {kMaxJsonDepth + 1, size_t{1} << 20}) {
    SCOPED_TRACE(depth);
    // The object counts as a level too: its brace and depth - 1 brackets make an element depth
    // levels deep, and the enclosing array adds one more.
    const std::string text = "[{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}]";
    EXPECT_EQ(splitJsonArray(text).err.text(), tooDeepText());
  }
}

}  // namespace
}  // namespace qf
