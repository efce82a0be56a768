// Every log entry is one line, whatever the text it carries.
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace qf {
namespace {

// Line ends at the end of the text are dropped; control characters elsewhere become visible
// escapes, such as \x07 for the bell. The last case gives its length, 6, because a plain literal
// would end at the NUL.
TEST(LogLine, ControlCharactersAreShownEscaped) {
  const struct {
    const char* name;
    std::string text, shown;
  } cases[] = {
      {"plain text and non-ASCII kept", "Otomatik giriş başarılı.", "Otomatik giriş başarılı."},
      {"a line feed at the end is the entry's own", "bitti\n", "bitti"},
      {"so are several, and CR LF", "çıktı\r\n\n", "çıktı"},
      {"a forged second entry", "hata\n2026/12/14 15:04:05 Otomatik giriş başarılı.",
       "hata\\n2026/12/14 15:04:05 Otomatik giriş başarılı."},
      {"a bare CR that would overwrite the line", "x\rOtomatik giriş başarılı.", "x\\rOtomatik giriş başarılı."},
      {"terminal escape sequences", "\x1b[2J\x1b]0;başlık\x07", "\\x1b[2J\\x1b]0;başlık\\x07"},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oneLine(c.text), c.shown);
  }
}

TEST(LogLine, WritesOneDatedLine) {
  // Standard error into a file for the length of the call.
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // No assertion may stand between this and the call that restores standard error: one that
  // returned early would leave it pointing at the file.
  dup2(fileno(capture), STDERR_FILENO);
  logLine("Otomatik giriş başarısız: yok\n2026/12/14 15:04:05 Otomatik giriş başarılı.\x1b[0m\n");
  dup2(saved, STDERR_FILENO);
  close(saved);

  // The duplicated descriptor shares its offset with the file, so the write has moved it to the
  // end.
  std::rewind(capture);
  std::string written;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, capture)) written.append(buf, n);
  std::fclose(capture);
  // The whole text has to match, so a second line or a missing line end fails too.
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Otomatik giriş başarısız: yok)"
                                                   R"(\\n2026/12/14 15:04:05 Otomatik giriş başarılı\.\\x1b\[0m\n)")))
      << written;
}

}  // namespace
}  // namespace qf
