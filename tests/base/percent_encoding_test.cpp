// Which bytes each URL part keeps, as tables: these are the bytes that go on
// the wire in upload URLs, query strings and redirects; and what the panel
// reads back out of request targets.
#include <gtest/gtest.h>

#include <string>

#include "base/percent_encoding.h"

namespace qf {
namespace {

struct Case {
  std::string in, want;
};

void expectEncodings(UrlPart part, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentEncode(c.in, part), c.want);
  }
}

TEST(PercentEncode, FilePathKeepsSlashesAndEncodesEachSegment) {
  expectEncodings(UrlPart::filePath,
                  {
                      {"", ""},
                      {"docs/a.txt", "docs/a.txt"},
                      {"a b/c d.txt", "a%20b/c%20d.txt"},
                      {"a#b?c%d.txt", "a%23b%3Fc%25d.txt"},
                      {"çalışma/ğ.txt", "%C3%A7al%C4%B1%C5%9Fma/%C4%9F.txt"},
                      {"x+y=z&w@v:u$t~s_r-q.p", "x+y=z&w@v:u$t~s_r-q.p"},  // allowed in a segment as they are
                      {"semi;colon,comma'quote\"", "semi%3Bcolon%2Ccomma%27quote%22"},
                      {"back\\slash[]{}", "back%5Cslash%5B%5D%7B%7D"},
                      {std::string("nul\0x", 5), "nul%00x"},
                      {"\x7f\xff", "%7F%FF"},
                  });
}

TEST(PercentEncode, PathKeepsSegmentParameters) {
  expectEncodings(UrlPart::path, {
                                     {"/a;b,c/d", "/a;b,c/d"},
                                     {"/a b?c#d/é", "/a%20b%3Fc%23d/%C3%A9"},
                                     {"/a:b@c;d=e$f+g,h&i~j'k", "/a:b@c;d=e$f+g,h&i~j%27k"},
                                 });
}

TEST(PercentEncode, QueryComponentTurnsBlanksIntoPlus) {
  expectEncodings(UrlPart::queryComponent, {
                                               {"50", "50"},
                                               {"a b+c", "a+b%2Bc"},
                                               {"a/b?c=d&e;f", "a%2Fb%3Fc%3Dd%26e%3Bf"},
                                               {"-._~", "-._~"},
                                               {"ğ", "%C4%9F"},
                                           });
}

TEST(PercentEncode, HeaderTextEncodesOnlyWhatAHeaderCannotCarry) {
  expectEncodings(UrlPart::headerText, {
                                           {"token=k&x=%2F", "token=k&x=%2F"},
                                           {"q=é x", "q=%C3%A9%20x"},
                                           {std::string("a\0\t\r\n\x7f", 6), "a%00%09%0D%0A%7F"},
                                           {"\"<>{}|\\^`", "\"<>{}|\\^`"},
                                       });
}

// A NUL between kept bytes, at either end and twice in a row: never raw,
// whichever part, since a NUL would end the text for whatever reads it next.
TEST(PercentEncode, NulIsAlwaysEncoded) {
  const std::string in("\0a/\0\0b\0", 7);
  EXPECT_EQ(percentEncode(in, UrlPart::path), "%00a/%00%00b%00");
  EXPECT_EQ(percentEncode(in, UrlPart::filePath), "%00a/%00%00b%00");
  EXPECT_EQ(percentEncode(in, UrlPart::headerText), "%00a/%00%00b%00");
  EXPECT_EQ(percentEncode(in, UrlPart::queryComponent), "%00a%2F%00%00b%00");
  EXPECT_EQ(percentEncode("  a  ", UrlPart::queryComponent), "++a++");
}

struct DecodeCase {
  std::string in;
  bool ok;
  std::string path, query;  // what each decoder gives when ok
};

TEST(PercentDecode, PathAndQueryComponent) {
  const DecodeCase cases[] = {
      {"", true, "", ""},
      {"plain", true, "plain", "plain"},
      {"a%20b+c%2Bd", true, "a b+c+d", "a b c+d"},
      {"%c3%A7%C4%b1", true, "çı", "çı"},
      {"%2F..%2F", true, "/../", "/../"},
      {"x%00y", true, std::string("x\0y", 3), std::string("x\0y", 3)},
      {"%25%32%30", true, "%20", "%20"},  // decoded once only
      {"%", false, "", ""},
      {"a%4", false, "", ""},
      {"%G0", false, "", ""},
      {"%0G", false, "", ""},
      {"%%41", false, "", ""},
      {"ok%2", false, "", ""},
      {"% 41", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string path = "before", query = "before";
    EXPECT_EQ(unescapePath(c.in, path), c.ok);
    EXPECT_EQ(unescapeQueryComponent(c.in, query), c.ok);
    EXPECT_EQ(path, c.ok ? c.path : "before") << "a refusal leaves the output alone";
    EXPECT_EQ(query, c.ok ? c.query : "before");
  }
}

// Every byte through each encoder and back: what we send is read as we meant
// it. (Header text is not in it: it keeps a "%" as it is, being encoded already.)
TEST(PercentDecode, UndoesEveryEncoding) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (UrlPart part : {UrlPart::path, UrlPart::filePath}) {
    std::string back;
    ASSERT_TRUE(unescapePath(percentEncode(all, part), back));
    EXPECT_EQ(back, all);
  }
  std::string back;
  ASSERT_TRUE(unescapeQueryComponent(percentEncode(all, UrlPart::queryComponent), back));
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace qf
