#include "panel/json_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using nlohmann::json;
using nlohmann::ordered_json;

namespace qf {
namespace {

struct EncodeCase {
  const char* name;
  json value;
  std::string want;
};

TEST(EncodeJSON, AssembledObjects) {
  // Braces such as json{{"s", "x"}} give an object, as each inner list is a pair that starts with
  // a string; a lone string therefore needs json("..."). Literals like "a\xff" "b" are split
  // because a hex escape swallows every hex digit after it, and b is one.
  const EncodeCase cases[] = {
      {"keys in ascending byte order", json{{"ok", false}, {"error", "x"}, {"Z", 1}, {"é", 2}, {"z", 3}},
       R"({"Z":1,"error":"x","ok":false,"z":3,"é":2})"},
      {"markup characters escaped", json{{"s", "<a href='x'>&amp;</a>"}},
       R"({"s":"\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e"})"},
      {"markup characters in keys escaped", json{{"<&>", true}}, R"({"\u003c\u0026\u003e":true})"},
      {"line and paragraph separators escaped", json{{"s", "a\u2028b\u2029c"}}, R"({"s":"a\u2028b\u2029c"})"},
      {"other non-ASCII kept as UTF-8", json{{"s", "Geçersiz İ €"}}, "{\"s\":\"Geçersiz İ €\"}"},
      {"controls escaped", json{{"s", std::string("a\nb\tc\x01", 6)}}, R"({"s":"a\nb\tc\u0001"})"},
      {"invalid byte replaced", json{{"s", "a\xff" "b"}}, "{\"s\":\"a\xEF\xBF\xBD" "b\"}"},
      {"truncated sequence replaced once", json{{"s", "a\xe2\x82"}}, "{\"s\":\"a\xEF\xBF\xBD\"}"},
      {"invalid key replaced", json{{"k\xc3", 1}}, "{\"k\xEF\xBF\xBD\":1}"},
      // One U+FFFD for each maximal ill-formed sequence: a lead byte and the
      // continuation bytes it allows; a byte that cannot start one stands alone.
      {"cut sequence before ASCII", json("\xe2\x82z"), "\"\xEF\xBF\xBDz\""},
      {"cut four-byte sequence", json("\xf0\x9f\x98"), "\"\xEF\xBF\xBD\""},
      {"overlong form", json("\xc0\xaf"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", json("\xed\xbf\xbf"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", json("\xf4\x90\x80\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"null", json(nullptr), "null"},
      {"nested arrays and numbers", json{{"a", json::array({1, -2, 2.5, "x"})}}, R"({"a":[1,-2,2.5,"x"]})"},
      {"empty containers side by side", json{{"a", json::array()}, {"b", json::object()}, {"c", {{"d", json::array({json::object(), 2})}}}},
       R"({"a":[],"b":{},"c":{"d":[{},2]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.value), c.want) << c.name;
}

TEST(EncodeJSON, AnyDepthWithoutRecursion) {
  // A depth that a writer recursing once per level does not survive.
  constexpr size_t kDepth = 300000;
  // The object is the innermost level, so kDepth - 1 arrays go around it: 299999 opening and
  // 299999 closing brackets in the wanted text.
  json value = json::object({{"x", 1}});
  for (size_t i = 1; i < kDepth; ++i) {
    json outer = json::array();
    // Moved, since a copy would walk the whole nest built so far on each round.
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  EXPECT_EQ(encodeJSON(value), std::string(kDepth - 1, '[') + R"({"x":1})" + std::string(kDepth - 1, ']'));
}

TEST(EncodeJSON, RecordsKeepFieldOrder) {
  // ordered_json keeps the order of insertion; plain json would sort these keys to count, kind,
  // paths, text, ts. Empty, zero and null fields must still be written.
  ordered_json drop;
  drop["kind"] = "";
  drop["text"] = "<b>";
  drop["count"] = 0;
  drop["ts"] = 0;
  drop["paths"] = nullptr;
  EXPECT_EQ(encodeJSON(drop), R"({"kind":"","text":"\u003cb\u003e","count":0,"ts":0,"paths":null})");
}

struct RawCase {
  const char* name;
  std::string raw;
  std::string want;
};

// The wanted texts rule out a detour through parsed numbers: a double would turn 1.50 into 1.5 and
// lose digits of the thirty-digit integer.
TEST(AppendCompactJSON, PassesValuesThroughExactly) {
  const RawCase cases[] = {
      {"white space dropped", " { \"a\" :\t[ 1 ,\n2 ] ,\r\n \"b\" : { } , \"c\":[ ] } ", R"({"a":[1,2],"b":{},"c":[]})"},
      {"number digits kept", "[1.50, 2.0e3, -0, 1E+2, 0.5e-7, 123456789012345678901234567890]",
       "[1.50,2.0e3,-0,1E+2,0.5e-7,123456789012345678901234567890]"},
      {"key order kept", R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {"escapes kept as written", R"(["\u00e9\/\"\\\n\ud83d\ude00", "\u003C"])", R"(["\u00e9\/\"\\\n\ud83d\ude00","\u003C"])"},
      {"escaped quote and backslash before the end", R"(["a\\", "b\"", "\\\""])", R"(["a\\","b\"","\\\""])"},
      {"markup characters escaped", R"(["<script>&", {"<k>": "x"}])", R"(["\u003cscript\u003e\u0026",{"\u003ck\u003e":"x"}])"},
      {"separators escaped", "[\"a\u2028b\u2029\"]", R"(["a\u2028b\u2029"])"},
      {"white space inside strings kept", R"(" a  b ")", R"(" a  b ")"},
      {"other non-ASCII kept as UTF-8", "\"ş ğ € \xF0\x9F\x98\x80\"", "\"ş ğ € \xF0\x9F\x98\x80\""},
      {"literals", " [true,false,null] ", "[true,false,null]"},
      {"scalar at top", " 42 ", "42"},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'),
       std::string(10000, '[') + std::string(10000, ']')},
  };
  for (const auto& c : cases) {
    // Text already in the string has to survive, as the function appends and does not replace.
    std::string out = "before ";
    appendCompactJSON(out, c.raw);
    EXPECT_EQ(out, "before " + c.want) << c.name;
  }
}

// Records what a writer was asked to do.
struct RecordingWriter : http::ResponseWriter {
  // Names are compared with their letter case here, unlike in HTTP, so a test must look a header
  // up in the spelling the writer used.
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
  void setHeader(const std::string& n, const std::string& v) override { headers[n] = v; }
  void deleteHeader(const std::string& n) override { headers.erase(n); }
  std::string getHeader(const std::string& n) const override {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
  void writeHeader(int s) override {
    // Status 0 means that nothing was sent yet, and the first status stays: 502 followed by 200
    // leaves 502.
    if (!status) status = s;
  }
  bool write(std::string_view d) override {
    // A body written before any writeHeader settles the status at 200.
    if (!status) status = 200;
    body += d;
    return true;
  }
  bool flush() override { return true; }
  bool headerWritten() const override { return status != 0; }
};

TEST(WriteJSON, SetsHeadersStatusAndOneLineFeed) {
  RecordingWriter w;
  // Both headers hold other values beforehand, to show that writeJSON replaces them.
  w.setHeader("Cache-Control", "max-age=60");
  w.setHeader("Content-Type", "text/plain");
  writeJSON(w, 502, json{{"error", "oturum açılmadı"}});
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"error\":\"oturum açılmadı\"}\n");
  EXPECT_EQ(w.headers["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(w.headers["Cache-Control"], "no-store");
}

TEST(WriteRawJSONArray, JoinsTheCompactedElements) {
  const struct {
    const char* name;
    std::vector<std::string> elements;
    std::string body;
  } cases[] = {
      {"no elements", {}, "[]\n"},
      {"elements compacted and joined", {"{\"n\": 1.50}", " \"<b>\" ", "[ 1 , 2 ]"}, "[{\"n\":1.50},\"\\u003cb\\u003e\",[1,2]]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    writeRawJSONArray(w, 200, c.elements);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(w.headers["Cache-Control"], "no-store");
  }
}

}  // namespace
}  // namespace qf
