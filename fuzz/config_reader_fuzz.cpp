// The settings file reader: a file is either taken whole or ignored whole;
// when taken, each of the four settings holds the value of the last key that
// names it (letter case aside), every other key is ignored, and writing the
// record back and reading it again gives the same record without any
// run-time value. The QUILLFEN_PANEL_PORT reading is checked on the first
// line of the input as well.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/c_string.h"
#include "base/strings.h"
#include "config/config.h"
#include "fuzz/fuzz_support.h"

using namespace qf;
using qf::fuzz::show;
using nlohmann::json;

namespace {

Config sentinel() {
  Config c;
  c.ServerURL = "sentinel-url";
  c.Token = "sentinel-token";
  c.Username = "sentinel-user";
  c.Password = "sentinel-pass";
  c.Role = "sentinel-role";
  c.ListenAddr = "sentinel-addr";
  c.OpenBrowser = false;
  c.Headless = false;
  return c;
}

bool sameRecord(const Config& a, const Config& b) {
  return a.ServerURL == b.ServerURL && a.Token == b.Token && a.Username == b.Username && a.Password == b.Password &&
         a.Role == b.Role && a.ListenAddr == b.ListenAddr && a.OpenBrowser == b.OpenBrowser &&
         a.Headless == b.Headless;
}

// Whether a key names the field, letter case aside: ASCII letters in either
// case, plus the non-ASCII letters the reader folds onto s, i and k.
bool keyNames(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    uint32_t r = 0;
    size_t n = decodeRune(key, i, r);
    if (n == 0) return false;
    i += n;
    bool letter = want >= 'a' && want <= 'z';
    bool ok = r == static_cast<uint32_t>(want) || (letter && r == static_cast<uint32_t>(want - 'a' + 'A')) ||
              (want == 's' && r == 0x17F) || (want == 'k' && r == 0x212A) ||
              (want == 'i' && (r == 0x130 || r == 0x131));
    if (!ok) return false;
  }
  return i == key.size();
}

struct Expectation {
  bool accepted = false;
  bool decided = true;  // false when keys of different spelling compete for one field
  Config cfg;
};

Expectation expect(const std::string& bytes) {
  Expectation e;
  e.cfg = sentinel();
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return e;
  json doc = json::parse(toValidUtf8(bytes), nullptr, false);
  if (doc.is_discarded()) return e;
  if (doc.is_null()) {
    e.accepted = true;
    return e;
  }
  if (!doc.is_object()) return e;
  struct FieldRule {
    const char* name;
    bool isText;
    std::string* text;
    bool* flag;
  };
  FieldRule rules[] = {{"server_url", true, &e.cfg.ServerURL, nullptr},
                       {"listen_addr", true, &e.cfg.ListenAddr, nullptr},
                       {"open_browser", false, nullptr, &e.cfg.OpenBrowser},
                       {"headless", false, nullptr, &e.cfg.Headless}};
  e.accepted = true;
  for (const auto& rule : rules) {
    std::vector<const json*> values;
    for (const auto& [key, value] : doc.items())
      if (keyNames(key, rule.name)) values.push_back(&value);
    for (const json* v : values) {
      if (v->is_null()) continue;
      // A text holding a NUL spoils the file like a value of the wrong type.
      if (rule.isText ? !v->is_string() || holdsNul(v->get<std::string>()) : !v->is_boolean()) e.accepted = false;
    }
    if (values.size() > 1) e.decided = false;
    if (values.size() == 1 && values[0]->is_string() && rule.isText) *rule.text = values[0]->get<std::string>();
    if (values.size() == 1 && values[0]->is_boolean() && !rule.isText) *rule.flag = values[0]->get<bool>();
  }
  return e;
}

std::string referencePortAddr(const std::string& v) {
  std::string_view d = v;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return "";
  for (char c : d)
    if (c < '0' || c > '9') return "";
  size_t first = d.find_first_not_of('0');
  if (first == std::string_view::npos) return "";  // zero
  std::string_view num = d.substr(first);
  const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
  if (num.size() > max.size() || (num.size() == max.size() && num > max)) return "";
  return "127.0.0.1:" + std::string(num);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::string firstLine = bytes.substr(0, bytes.find('\n'));
  FUZZ_CHECK(listenAddrFromPort(firstLine) == referencePortAddr(firstLine), "port %s gave %s, expected %s",
             show(firstLine).c_str(), show(listenAddrFromPort(firstLine)).c_str(),
             show(referencePortAddr(firstLine)).c_str());

  Config cfg = sentinel();
  const bool accepted = decodeConfigFile(bytes, cfg);
  const Expectation want = expect(bytes);
  FUZZ_CHECK(accepted == want.accepted, "file %s %s", show(bytes).c_str(), accepted ? "taken" : "ignored");
  if (!accepted) {
    FUZZ_CHECK(sameRecord(cfg, sentinel()), "an ignored file changed the record");
    return 0;
  }
  FUZZ_CHECK(cfg.Token == "sentinel-token" && cfg.Username == "sentinel-user" && cfg.Password == "sentinel-pass" &&
                 cfg.Role == "sentinel-role",
             "the file reached a run-time value: %s", show(bytes).c_str());
  if (want.decided)
    FUZZ_CHECK(sameRecord(cfg, want.cfg), "file %s read as url %s addr %s browser %d headless %d",
               show(bytes).c_str(), show(cfg.ServerURL).c_str(), show(cfg.ListenAddr).c_str(), cfg.OpenBrowser,
               cfg.Headless);

  // Written back and read again: the same persistent settings, nothing else.
  const std::string file = encodeConfigFile(cfg);
  FUZZ_CHECK(!file.empty() && file.back() == '}', "written file does not end at its brace: %s", show(file).c_str());
  FUZZ_CHECK(file.find_first_of("<>&") == std::string::npos, "unescaped <, > or & in %s", show(file).c_str());
  // The run-time values must not reach the file: other ones give the same
  // bytes. (Looking for the sentinels in it would trip on a file that itself
  // holds such a text, as the fuzzer found.)
  Config otherRunTime = cfg;
  otherRunTime.Token = "x";
  otherRunTime.Username = otherRunTime.Password = otherRunTime.Role = "";
  FUZZ_CHECK(encodeConfigFile(otherRunTime) == file, "a run-time value reached the file: %s", show(file).c_str());
  json reread = json::parse(file, nullptr, false);
  FUZZ_CHECK(reread.is_object(), "written file is not a JSON object: %s", show(file).c_str());
  Config back;
  FUZZ_CHECK(decodeConfigFile(file, back), "written file is not readable: %s", show(file).c_str());
  FUZZ_CHECK(back.ServerURL == cfg.ServerURL && back.ListenAddr == (cfg.ListenAddr) &&
                 back.OpenBrowser == cfg.OpenBrowser && back.Headless == cfg.Headless,
             "round trip changed the record: %s", show(file).c_str());
  return 0;
}
