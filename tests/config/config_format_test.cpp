// The settings file's format: what the reader accepts and takes, and the
// exact bytes the writer produces.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace qf {
namespace {

// What a decode left behind, compared as one value.
struct Fields {
  // The credential fields are part of the comparison so that a decoder which starts reading them
  // from the file fails the table.
  std::string ServerURL, ListenAddr;
  bool OpenBrowser = false, Headless = false;
  std::string Token, Username, Password, Role;
  bool operator==(const Fields&) const = default;
};

// The values are matched to the members of Fields by position, so the order here must follow the
// declaration. Two swapped strings would still compile.
Fields fieldsOf(const Config& c) {
  return {c.ServerURL, c.ListenAddr, c.OpenBrowser, c.Headless, c.Token, c.Username, c.Password, c.Role};
}

// GoogleTest uses this to print a readable record when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "{url=" << f.ServerURL << " listen=" << f.ListenAddr << " open=" << f.OpenBrowser
            << " headless=" << f.Headless << " token=" << f.Token << " user=" << f.Username
            << " pass=" << f.Password << " role=" << f.Role << "}";
}

// The record every decode starts from, so "untouched" is visible.
Config startingRecord() {
  // OpenBrowser starts as true because false is the default: a reset record would otherwise look
  // the same as an untouched one. The two texts are non-empty for the same reason.
  Config c;
  c.ServerURL = "orig-url";
  c.ListenAddr = "orig-listen";
  c.OpenBrowser = true;
  return c;
}

const Fields kUntouched = fieldsOf(startingRecord());

struct DecodeCase {
  const char* name;
  std::string json;
  bool ok;
  Fields want;  // ignored when !ok: the record must stay as it was
};

// Builds a complete expected record, so a case also states the values it does not change. An
// upper-case server_url of x, for instance, expects x together with orig-listen, true and false.
// The credentials are expected to be empty throughout.
Fields with(std::string url, std::string listen, bool open, bool headless) {
  return {std::move(url), std::move(listen), open, headless, "", "", "", ""};
}

TEST(DecodeConfigFile, TableOfDocuments) {
  // The object around the array adds one level, so 9999 brackets make a document 10000 deep, the
  // last depth accepted, and 10000 brackets make 10001, which is refused.
  const std::string deep9999 = std::string(9999, '[') + std::string(9999, ']');
  const std::string deep10000 = std::string(10000, '[') + std::string(10000, ']');
  // Keys take effect in document order, whatever their case, and null skips the field without
  // clearing an earlier value. Some literals are split after a hex escape because C++ would read a
  // following letter such as b or e as another hex digit. Each invalid byte becomes its own
  // U+FFFD, so FF FE gives two.
  const DecodeCase cases[] = {
      {"all four keys",
       R"({"server_url":"http://a","listen_addr":"1.2.3.4:5","open_browser":false,"headless":true})", true,
       with("http://a", "1.2.3.4:5", false, true)},
      {"empty object keeps everything", "{}", true, kUntouched},
      {"upper-case key", R"({"SERVER_URL":"x"})", true, with("x", "orig-listen", true, false)},
      {"mixed-case key", R"({"Listen_Addr":"y","HeadLess":true})", true, with("orig-url", "y", true, true)},
      {"long s and dotless i fold too", "{\"\xC5\xBF" "erver_url\":\"x\",\"l\xC4\xB1sten_addr\":\"y\"}", true,
       with("x", "y", true, false)},
      {"later duplicate wins", R"({"server_url":"a","server_url":"b"})", true, with("b", "orig-listen", true, false)},
      {"later case variant wins", R"({"server_url":"a","SERVER_URL":"b"})", true,
       with("b", "orig-listen", true, false)},
      {"case variant then exact key: later wins", R"({"Server_URL":"a","server_url":"b"})", true,
       with("b", "orig-listen", true, false)},
      {"null leaves fields", R"({"server_url":null,"open_browser":null,"listen_addr":null})", true, kUntouched},
      {"null after a value keeps the value", R"({"server_url":"a","server_url":null})", true,
       with("a", "orig-listen", true, false)},
      {"credential keys are never read",
       R"({"token":"t","username":"u","password":"p","role":"r","Token":"T","PASSWORD":"P"})", true, kUntouched},
      {"unknown keys of any shape are skipped",
       R"({"x":{"a":[1,2.5,-3e2,{"b":null}],"c":"<"},"server_url":"s","y":true,"z":[]})", true,
       with("s", "orig-listen", true, false)},
      {"near-miss key is unknown", R"({"server-url":"x","serverurl":"y","server_url ":"z"})", true, kUntouched},
      {"escapes decode", R"({"server_url":"\u003cx\u003e \"q\" \\ \n \u00e7 \ud83d\ude00"})", true,
       with("<x> \"q\" \\ \n \xC3\xA7 \xF0\x9F\x98\x80", "orig-listen", true, false)},
      {"invalid UTF-8 in a string reads as U+FFFD", "{\"server_url\":\"a\xFF\xFE" "b\"}", true,
       with("a\xEF\xBF\xBD\xEF\xBF\xBD" "b", "orig-listen", true, false)},
      {"white space around the document", " \t\r\n{\"headless\":true}\n\n", true,
       with("orig-url", "orig-listen", true, true)},
      {"top-level null changes nothing", "null", true, kUntouched},
      {"nesting of 10000 levels is fine", "{\"x\":" + deep9999 + "}", true, kUntouched},

      {"number for text", R"({"server_url":5})", false, {}},
      {"bool for text", R"({"listen_addr":true})", false, {}},
      {"object for text", R"({"server_url":{}})", false, {}},
      {"array for bool", R"({"headless":[]})", false, {}},
      {"text for bool", R"({"open_browser":"true"})", false, {}},
      {"number for bool", R"({"headless":1})", false, {}},
      {"wrong type after good values", R"({"server_url":"a","listen_addr":"b","headless":"yes"})", false, {}},
      {"wrong type under a case variant", R"({"OPEN_BROWSER":0})", false, {}},
      {"trailing garbage", R"({"server_url":"a"} x)", false, {}},
      {"second document", R"({"server_url":"a"}{})", false, {}},
      {"array at the top", R"([{"server_url":"a"}])", false, {}},
      {"text at the top", R"("http://a")", false, {}},
      {"number at the top", "1", false, {}},
      {"bool at the top", "true", false, {}},
      {"empty file", "", false, {}},
      {"only blanks", "  \n", false, {}},
      {"unterminated", R"({"server_url":"a")", false, {}},
      {"trailing comma", R"({"server_url":"a",})", false, {}},
      {"single quotes", R"({'server_url':'a'})", false, {}},
      {"comment", "// note\n{\"server_url\":\"a\"}", false, {}},
      {"byte order mark", "\xEF\xBB\xBF{\"server_url\":\"a\"}", false, {}},
      {"raw control character in a string", "{\"server_url\":\"a\x01\"}", false, {}},
      // Both texts reach C calls (name lookup, the HTTP library), which would stop at the NUL.
      {"NUL in server_url", R"({"server_url":"http://a\u0000.evil"})", false, {}},
      {"NUL in listen_addr", R"({"listen_addr":"127.0.0.1:80\u00000"})", false, {}},
      {"NUL in an unknown key is harmless", R"({"note":"a\u0000b","headless":true})", true,
       with("orig-url", "orig-listen", true, true)},
      {"bad escape", R"({"server_url":"\x41"})", false, {}},
      {"bad literal", R"({"headless":True})", false, {}},
      {"leading zero number in an unknown key", R"({"n":01})", false, {}},
      {"nesting of 10001 levels", "{\"x\":" + deep10000 + "}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh record; a value left from the previous document would hide a field
    // that was not written.
    Config cfg = startingRecord();
    EXPECT_EQ(decodeConfigFile(c.json, cfg), c.ok);
    // A refused document must leave no trace. In "wrong type after good values" the address and
    // listen texts are valid and come first, yet neither may reach the record, so the decoder
    // cannot store fields until the whole document has passed.
    EXPECT_EQ(fieldsOf(cfg), c.ok ? c.want : kUntouched);
  }
}

TEST(EncodeConfigFile, ExactBytes) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  // OpenBrowser and Headless stay false here, so this record also shows that false flags are left
  // out.
  Config withSecrets;
  withSecrets.ServerURL = "http://srv";
  withSecrets.Token = "tok";
  withSecrets.Username = "ayse";
  withSecrets.Password = "gizli";
  withSecrets.Role = "admin";
  withSecrets.ListenAddr = "127.0.0.1:0";

  Config everything = withSecrets;
  everything.OpenBrowser = true;
  everything.Headless = true;

  Config onlyHeadless;
  onlyHeadless.Headless = true;

  // server_url is written even when empty, while the other keys appear just when they hold a
  // non-empty or true value. The text uses two-space indentation and ends at the closing brace
  // without a newline, and the comparison is byte for byte.
  const Case cases[] = {
      {"empty record still has server_url", Config{}, "{\n  \"server_url\": \"\"\n}"},
      {"credentials are never written", withSecrets,
       "{\n  \"server_url\": \"http://srv\",\n  \"listen_addr\": \"127.0.0.1:0\"\n}"},
      {"all persistent keys in table order", everything,
       "{\n  \"server_url\": \"http://srv\",\n  \"listen_addr\": \"127.0.0.1:0\",\n"
       "  \"open_browser\": true,\n  \"headless\": true\n}"},
      {"false and empty values are left out", onlyHeadless, "{\n  \"server_url\": \"\",\n  \"headless\": true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeConfigFile(c.cfg), c.want);
  }
}

TEST(EncodeConfigFile, EscapesStrings) {
  struct Case {
    std::string raw, quoted;
  };
  // Angle brackets, the ampersand, U+2028 and U+2029 are escaped although JSON does not require
  // it, while the slash, 0x7F and other valid UTF-8 pass through unchanged. A sequence cut short
  // gives one U+FFFD per byte, so E2 80 becomes two. The explicit lengths keep an embedded NUL:
  // "nul\0x" is 5 bytes, and without the count the string would end after 3.
  const Case cases[] = {
      {"http://a/?x=<1>&y=2", R"("http://a/?x=\u003c1\u003e\u0026y=2")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xC3\xA7" "al\xC4\xB1\xC5\x9F", "\"\xC3\xA7" "al\xC4\xB1\xC5\x9F\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"cut\xE2\x80", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Config cfg;
    // The same text goes into both string fields, so one expected quotation checks that they share
    // the same escaping.
    cfg.ServerURL = c.raw;
    cfg.ListenAddr = c.raw;
    EXPECT_EQ(encodeConfigFile(cfg),
              "{\n  \"server_url\": " + c.quoted + ",\n  \"listen_addr\": " + c.quoted + "\n}");
  }
}

TEST(EncodeConfigFile, ReadsBackTheSameSettings) {
  Config cfg;
  // The address mixes characters that the writer escapes in different ways. It holds no invalid
  // UTF-8, because such bytes are replaced on writing and could not read back equal.
  cfg.ServerURL = "https://bulut.example/<yol>?a=1&b=\"2\"\\ \xE2\x80\xA8 \x01";
  cfg.ListenAddr = "[::1]:9000";
  cfg.OpenBrowser = true;
  cfg.Token = "never";
  // back starts from the defaults, so whatever it holds afterwards came from the encoded text.
  // Headless was false and therefore not written, and must read back as false.
  Config back;
  ASSERT_TRUE(decodeConfigFile(encodeConfigFile(cfg), back));
  EXPECT_EQ(back.ServerURL, cfg.ServerURL);
  EXPECT_EQ(back.ListenAddr, cfg.ListenAddr);
  EXPECT_TRUE(back.OpenBrowser);
  EXPECT_FALSE(back.Headless);
  // The token is set in cfg but left out by the writer, so it must be missing after the round
  // trip.
  EXPECT_EQ(back.Token, "");
}

}  // namespace
}  // namespace qf
