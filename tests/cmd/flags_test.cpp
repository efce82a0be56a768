/*
 * Feeds command lines to parseCommandLine through one helper and checks what comes back: whether
 * the process should end, its exit code, the headless setting, the leftover arguments and the text
 * on two streams. The helper builds a C-style argument array, runs the parser against string
 * streams and returns everything in one record, which the tables then compare row by row. An
 * accepted line must leave both streams empty; help and version text goes to the first stream, a
 * mistake with the usage text to the second. The last test covers serveRequested, which decides
 * from a plain argument vector like the one the parser leaves over.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/flags.h"
#include "cmd/version.h"

namespace qf {
namespace {

// Compared in full, so a change of wording, order, spacing or tab in the real usage text must be
// repeated here. The heading says "prog" because the tests that use this text parse with that
// program name.
const std::string kUsage =
    "Usage of prog:\n"
    "  -headless\n"
    "    \ttray olmadan paneli tarayıcıda açar (test modu)\n"
    "  -version\n"
    "    \tsürümü yazar ve çıkar\n"
    "  serve                  ilk argüman olarak: tray olmadan yalnızca panel (-headless gibi)\n"
    "Ortam değişkenleri:\n"
    "  QUILLFEN_SERVER_URL    sunucu adresi (yapılandırma dosyasındakinin yerine geçer)\n"
    "  QUILLFEN_USER          kullanıcı adı; QUILLFEN_PASS ile birlikte açılışta otomatik giriş\n"
    "  QUILLFEN_PASS          otomatik giriş için parola\n"
    "  QUILLFEN_PANEL_PORT    panelin 127.0.0.1 üzerinde dinlediği port (yoksa boş bir port)\n"
    "  QUILLFEN_INSECURE_TLS  tam olarak \"true\" ise sunucu sertifikası denetlenmez\n"
    "  CURL_CA_BUNDLE         güvenilen CA sertifikaları dosyası (PEM); varsa yalnızca o okunur\n"
    "  SSL_CERT_FILE          güvenilen CA sertifikaları dosyası (CURL_CA_BUNDLE yoksa)\n"
    "  SSL_CERT_DIR           güvenilen CA sertifikaları klasörü, openssl rehash adlarıyla (CURL_CA_BUNDLE yoksa)\n";

struct Parsed {
  CommandLine cl;
  std::string out;
  std::string diag;
};

// Puts the program name in front, so {"-headless"} arrives as argc 2. The array only borrows its
// pointers from the two parameters, which outlive the call, and it has no null pointer at its end:
// argc alone bounds it.
Parsed parse(const std::string& program, const std::vector<std::string>& args) {
  std::vector<const char*> argv{program.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, diag;
  CommandLine cl = parseCommandLine(static_cast<int>(argv.size()), argv.data(), out, diag);
  return {cl, out.str(), diag.str()};
}

// The argv member leaves out the program name, which parse() adds. The args member is what the
// parser must hand back unread, in the same order.
struct Case {
  std::vector<std::string> argv;
  bool headless;
  std::vector<std::string> args;
};

TEST(ParseCommandLine, AcceptedLines) {
  const Case cases[] = {
      {{}, false, {}},
      {{"-headless"}, true, {}},
      {{"--headless"}, true, {}},
      {{"-headless=true"}, true, {}},
      {{"--headless=1"}, true, {}},
      {{"-headless=t"}, true, {}},
      {{"-headless=T"}, true, {}},
      {{"-headless=TRUE"}, true, {}},
      {{"-headless=True"}, true, {}},
      {{"-headless=false"}, false, {}},
      {{"--headless=0"}, false, {}},
      {{"-headless=f"}, false, {}},
      {{"-headless=F"}, false, {}},
      {{"-headless=FALSE"}, false, {}},
      {{"-headless=False"}, false, {}},
      {{"-headless", "-headless=0"}, false, {}},  // the last one counts
      {{"-headless=0", "--headless"}, true, {}},
      {{"-headless", "false"}, true, {"false"}},  // a boolean never takes the next argument
      {{"serve"}, false, {"serve"}},
      {{"-headless=false", "serve", "x"}, false, {"serve", "x"}},
      {{"serve", "-headless"}, false, {"serve", "-headless"}},  // flags end at the first positional
      {{"serve", "-h", "-nope"}, false, {"serve", "-h", "-nope"}},
      {{"-", "-headless"}, false, {"-", "-headless"}},  // a lone hyphen is positional
      {{"", "-headless"}, false, {"", "-headless"}},
      {{"--", "-headless"}, false, {"-headless"}},  // "--" ends the flags and is dropped
      {{"-headless", "--", "--", "x"}, true, {"--", "x"}},
      {{"-version=false", "-headless"}, true, {}},
      {{"-version", "-version=0"}, false, {}},
      {{"serve", "-version"}, false, {"serve", "-version"}},
  };
  for (const auto& c : cases) {
    // Prints the row's arguments with a failure, since all rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Parsed p = parse("prog", c.argv);
    EXPECT_FALSE(p.cl.exit);
    EXPECT_EQ(p.cl.exitCode, 0);
    EXPECT_EQ(p.cl.headless, c.headless);
    EXPECT_EQ(p.cl.args, c.args);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.diag, "");
  }
}

TEST(ParseCommandLine, HelpAndMistakesEndTheProcess) {
  struct Stop {
    std::vector<std::string> argv;
    int exitCode;
    std::string message;  // the line before the usage text on diag, for a mistake
  };
  const Stop cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"-help=1"}, 0, ""},
      {{"-headless", "-h", "-nope"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--x=1"}, 2, "flag provided but not defined: -x"},
      {{"-Headless"}, 2, "flag provided but not defined: -Headless"},
      {{"-headless", "-nope", "-h"}, 2, "flag provided but not defined: -nope"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"---"}, 2, "bad flag syntax: ---"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--="}, 2, "bad flag syntax: --="},
      {{"-headless=yes"}, 2, R"(invalid boolean value "yes" for -headless: parse error)"},
      {{"--headless=tRUE"}, 2, R"(invalid boolean value "tRUE" for -headless: parse error)"},
      {{"-headless="}, 2, R"(invalid boolean value "" for -headless: parse error)"},
      {{"-headless= 1"}, 2, R"(invalid boolean value " 1" for -headless: parse error)"},
      {{"-headless=a=b"}, 2, R"(invalid boolean value "a=b" for -headless: parse error)"},
      {{"-headless=q\"b\\s\n\t\x01\x7f"}, 2,
       R"(invalid boolean value "q\"b\\s\n\t\x01\x7f" for -headless: parse error)"},
      {{"-headless=\xC3\xA7\xFF"}, 2, "invalid boolean value \"\xC3\xA7\\xff\" for -headless: parse error"},
      {{"-headless=\xC2\xA0\xE2\x80\x8B"}, 2, R"(invalid boolean value "\u00a0\u200b" for -headless: parse error)"},
      {{"-version", "-h"}, 0, ""},  // help is answered where it stands
      {{"-h", "-version"}, 0, ""},
      {{"-version", "-nope"}, 2, "flag provided but not defined: -nope"},  // the whole line parses first
      {{"--version=yes"}, 2, R"(invalid boolean value "yes" for -version: parse error)"},
      {{"-Version"}, 2, "flag provided but not defined: -Version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Parsed p = parse("prog", c.argv);
    EXPECT_TRUE(p.cl.exit);
    EXPECT_EQ(p.cl.exitCode, c.exitCode);
    // Help is the answer asked for and goes to out; a mistake goes to diag.
    if (c.exitCode == 0) {
      EXPECT_EQ(p.out, kUsage);
      EXPECT_EQ(p.diag, "");
    } else {
      EXPECT_EQ(p.out, "");
      EXPECT_EQ(p.diag, c.message + "\n" + kUsage);
    }
  }
}

TEST(ParseCommandLine, VersionIsOneLineOnOut) {
  const std::string line = std::string("quillfen-toolbox ") + kProgramVersion + "\n";
  // An empty version would still match the line built above, so it is ruled out separately.
  EXPECT_NE(std::string(kProgramVersion), "");
  // The version flag must not hide mistakes elsewhere on the line, so these rows are valid
  // throughout. In the last one "--" ends the flags and "-nope" is merely positional.
  const std::vector<std::string> asks[] = {
      {"-version"}, {"--version"}, {"-version=true"}, {"--version=1"},
      {"-headless", "--version", "serve", "x"},  // with the rest of a valid line
      {"--version", "--", "-nope"},
  };
  for (const auto& argv : asks) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    Parsed p = parse("/opt/bin/prog", argv);
    EXPECT_TRUE(p.cl.exit);
    EXPECT_EQ(p.cl.exitCode, 0);
    EXPECT_EQ(p.out, line);  // the package's name, whatever the program was started as
    EXPECT_EQ(p.diag, "");
  }
}

TEST(ParseCommandLine, UsageNamesTheProgramAsInvoked) {
  // Searching backwards from position 0 can match only at the start, so this checks the heading as
  // a prefix, with the whole path kept as given.
  EXPECT_EQ(parse("/opt/bin/quillfen-toolbox", {"-h"}).out.rfind("Usage of /opt/bin/quillfen-toolbox:\n", 0), 0u);

  std::ostringstream out, diag;
  // With argc 0 there is no program name to read, only a null pointer. The parser must treat that
  // as an ordinary start without arguments.
  const char* none[] = {nullptr};
  CommandLine cl = parseCommandLine(0, none, out, diag);
  EXPECT_FALSE(cl.exit);
  EXPECT_TRUE(cl.args.empty());
}

TEST(ServeRequested, OnlyAFirstArgumentOfExactlyServe) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // Position, case and spacing all count: "serve" in second place, "Serve" and "serve " are
  // refused, and an empty first argument still takes up the first place.
  const Case cases[] = {
      {{}, false},
      {{"serve"}, true},
      {{"serve", "x"}, true},
      {{"x", "serve"}, false},
      {{"Serve"}, false},
      {{"serve "}, false},
      {{"", "serve"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(serveRequested(c.args), c.want);
  }
}

}  // namespace
}  // namespace qf
