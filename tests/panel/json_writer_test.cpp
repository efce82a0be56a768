#include "panel/json_writer.h"

#include <gtest/gtest.h>

#include <map>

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
      {"null", json(nullptr), "null"},
      {"nested arrays and numbers", json{{"a", json::array({1, -2, 2.5, "x"})}}, R"({"a":[1,-2,2.5,"x"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.value), c.want) << c.name;
}

TEST(EncodeJSON, RecordsKeepFieldOrder) {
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

TEST(CompactJSON, PassesValuesThroughExactly) {
  const RawCase cases[] = {
      {"white space dropped", " { \"a\" :\t[ 1 ,\n2 ] ,\r\n \"b\" : { } , \"c\":[ ] } ", R"({"a":[1,2],"b":{},"c":[]})"},
      {"number digits kept", "[1.50, 2.0e3, -0, 1E+2, 0.5e-7, 123456789012345678901234567890]",
       "[1.50,2.0e3,-0,1E+2,0.5e-7,123456789012345678901234567890]"},
      {"key order kept", R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {"escapes kept as written", R"(["\u00e9\/\"\\\n\ud83d\ude00", "\u003C"])", R"(["\u00e9\/\"\\\n\ud83d\ude00","\u003C"])"},
      {"markup characters escaped", R"(["<script>&", {"<k>": "x"}])", R"(["\u003cscript\u003e\u0026",{"\u003ck\u003e":"x"}])"},
      {"separators escaped", "[\"a\u2028b\u2029\"]", R"(["a\u2028b\u2029"])"},
      {"white space inside strings kept", R"(" a  b ")", R"(" a  b ")"},
      {"invalid UTF-8 replaced", "[\"a\xff\xfe" "b\xe2\x82\"]", "[\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\"]"},
      {"surrogate bytes replaced", "\"\xed\xa0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"literals", " [true,false,null] ", "[true,false,null]"},
      {"scalar at top", " 42 ", "42"},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'),
       std::string(10000, '[') + std::string(10000, ']')},
  };
  for (const auto& c : cases) {
    std::string out;
    Error err = compactJSON(c.raw, out);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(CompactJSON, RefusesInvalidJSON) {
  const char* cases[] = {
      "",          "   ",          "{",       "[1,]",    "[,1]",     "{\"a\"}",   "{\"a\":}",   "{\"a\":1,}",
      "{1:2}",     "[1 2]",        "[1}",     "{\"a\":1]", "]",      "01",        "1.",         ".5",
      "1e",        "-",            "+1",      "tru",     "nul",      "\"abc",     "\"a\\x\"",   "\"\\u12\"",
      "\"a\nb\"",  "[1] [2]",      "NaN",     "'a'",
  };
  for (const char* raw : cases) {
    std::string out = "left over";
    EXPECT_TRUE(compactJSON(raw, out)) << "accepted: " << raw;
    EXPECT_EQ(out, "") << raw;
  }
}

TEST(EncodeJSON, BrokenUtf8ReadsTheSameWhetherAssembledOrRaw) {
  const std::string broken[] = {"\xff", "a\xc3", "\xe2\x82z", "\xf0\x9f\x98", "\xc0\xaf", "\xed\xbf\xbf", "\xf4\x90\x80\x80"};
  for (const auto& s : broken) {
    std::string raw;
    ASSERT_FALSE(compactJSON("\"" + s + "\"", raw));
    EXPECT_EQ(encodeJSON(json(s)), raw) << testing::PrintToString(s);
  }
}

// Records what a writer was asked to do.
struct RecordingWriter : http::ResponseWriter {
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
    if (!status) status = s;
  }
  bool write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return true;
  }
  bool flush() override { return true; }
  bool headerWritten() const override { return status != 0; }
};

TEST(WriteJSON, SetsHeadersStatusAndOneLineFeed) {
  RecordingWriter w;
  w.setHeader("Cache-Control", "max-age=60");
  w.setHeader("Content-Type", "text/plain");
  writeJSON(w, 502, json{{"error", "oturum açılmadı"}});
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"error\":\"oturum açılmadı\"}\n");
  EXPECT_EQ(w.headers["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(w.headers["Cache-Control"], "no-store");
}

TEST(WriteRawJSON, WritesCompactedOrNothing) {
  RecordingWriter ok;
  EXPECT_FALSE(writeRawJSON(ok, 200, "[ {\"n\": 1.50} ]"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "[{\"n\":1.50}]\n");
  EXPECT_EQ(ok.headers["Cache-Control"], "no-store");

  RecordingWriter bad;
  EXPECT_TRUE(writeRawJSON(bad, 200, "[1,"));
  EXPECT_FALSE(bad.headerWritten());
  EXPECT_EQ(bad.body, "");
}

}  // namespace
}  // namespace qf
