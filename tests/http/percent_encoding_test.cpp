// Which bytes each URL part keeps, as tables: these are the bytes that go on
// the wire in upload URLs, query strings and redirects.
#include <gtest/gtest.h>

#include <string>

#include "base/percent_encoding.h"

namespace qf::http {
namespace {

// Input and expected output are std::string, so a case can hold a NUL byte when it is built with
// an explicit length.
struct Case {
  std::string in, want;
};

// The trace names the failing input, and EXPECT lets the remaining cases run.
void expectEncodings(UrlPart part, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentEncode(c.in, part), c.want);
  }
}

// Encoding works on bytes, not characters: "ç" is C3 A7 in UTF-8 and becomes "%C3%A7". A literal
// "%" turns into "%25", so names are taken as raw text and not as already encoded.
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

// Unlike filePath, this part leaves ";" and "," alone. "?" and "#" are still encoded because they
// would end the path, and so is the apostrophe.
TEST(PercentEncode, PathKeepsSegmentParameters) {
  expectEncodings(UrlPart::path, {
                                     {"/a;b,c/d", "/a;b,c/d"},
                                     {"/a b?c#d/é", "/a%20b%3Fc%23d/%C3%A9"},
                                     {"/a:b@c;d=e$f+g,h&i~j'k", "/a:b@c;d=e$f+g,h&i~j%27k"},
                                 });
}

// As a blank becomes "+", a real plus has to become "%2B", or the two could not be told apart: "a
// b+c" gives "a+b%2Bc".
TEST(PercentEncode, QueryComponentTurnsBlanksIntoPlus) {
  expectEncodings(UrlPart::queryComponent, {
                                               {"50", "50"},
                                               {"a b+c", "a+b%2Bc"},
                                               {"a/b?c=d&e;f", "a%2Fb%3Fc%3Dd%26e%3Bf"},
                                               {"-._~", "-._~"},
                                               {"ğ", "%C4%9F"},
                                           });
}

// "%" stays as it is, so "%2F" is not encoded a second time. Blanks, control bytes and non-ASCII
// bytes are encoded, while quotes, brackets and backslashes pass through.
TEST(PercentEncode, HeaderTextEncodesOnlyWhatAHeaderCannotCarry) {
  expectEncodings(UrlPart::headerText, {
                                           {"token=k&x=%2F", "token=k&x=%2F"},
                                           {"q=é x", "q=%C3%A9%20x"},
                                           {std::string("a\0\t\r\n\x7f", 6), "a%00%09%0D%0A%7F"},
                                           {"\"<>{}|\\^`", "\"<>{}|\\^`"},
                                       });
}

}  // namespace
}  // namespace qf::http
