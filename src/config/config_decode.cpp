// Reading the settings file. The file is small and hand-editable, so the
// reader is lenient about key spelling but strict about values: one wrong
// value and the whole file is ignored rather than half applied.
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/c_string.h"
#include "base/strings.h"
#include "config/config.h"

namespace qf {

namespace {

// Deeper nesting than this, even inside ignored keys, rejects the file.
constexpr int kMaxNestingDepth = 10000;

enum class Field { None, ServerURL, ListenAddr, OpenBrowser, Headless };

// Case folding for key matching: ASCII letters fold to upper case, and so do
// the few non-ASCII letters whose simple lower-then-upper mapping is an ASCII
// letter (long s, dotless i, dotted capital I, Kelvin sign).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
      continue;
    }
    std::string_view rest = key.substr(i);
    if (startsWith(rest, "\xC5\xBF")) {  // U+017F LATIN SMALL LETTER LONG S
      out += 'S', i += 2;
    } else if (startsWith(rest, "\xC4\xB1") || startsWith(rest, "\xC4\xB0")) {  // U+0131, U+0130
      out += 'I', i += 2;
    } else if (startsWith(rest, "\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      out += 'K', i += 3;
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

Field fieldForKey(const std::string& key) {
  struct Entry {
    const char* name;
    Field field;
  };
  static constexpr Entry kFields[] = {
      {"server_url", Field::ServerURL},
      {"listen_addr", Field::ListenAddr},
      {"open_browser", Field::OpenBrowser},
      {"headless", Field::Headless},
  };
  for (const auto& e : kFields) {
    if (key == e.name) return e.field;
  }
  const std::string folded = foldKey(key);
  for (const auto& e : kFields) {
    if (folded == foldKey(e.name)) return e.field;
  }
  return Field::None;
}

// Streams the document once: members of the top-level object that name a
// field are assigned in order (so a later duplicate wins), everything else is
// only checked for syntax.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigReader(Config& out) : out_(out) {}

  bool null() override { return value(Kind::Null); }
  bool boolean(bool v) override { return value(Kind::Bool, nullptr, v); }
  bool number_integer(number_integer_t) override { return value(Kind::Number); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Number); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Number); }
  bool string(string_t& v) override { return value(Kind::String, &v); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return enterContainer(true); }
  bool end_object() override { return leaveContainer(); }
  bool start_array(std::size_t) override { return enterContainer(false); }
  bool end_array() override { return leaveContainer(); }

  bool key(string_t& k) override {
    if (depth_ == 1) pending_ = fieldForKey(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { Null, Bool, Number, String };

  // A scalar value. At the top level only an object (or null) is a settings
  // record; inside the object the value must suit the field it names.
  bool value(Kind kind, const std::string* text = nullptr, bool flag = false) {
    if (depth_ == 0) return kind == Kind::Null;
    if (depth_ != 1) return true;
    const Field field = pending_;
    pending_ = Field::None;
    if (field == Field::None || kind == Kind::Null) return true;  // null leaves the field as it is
    switch (field) {
      case Field::ServerURL:
      case Field::ListenAddr:
        // Both texts reach C calls that would read only up to a NUL.
        if (kind != Kind::String || holdsNul(*text)) return false;
        (field == Field::ServerURL ? out_.ServerURL : out_.ListenAddr) = *text;
        return true;
      case Field::OpenBrowser:
      case Field::Headless:
        if (kind != Kind::Bool) return false;
        (field == Field::OpenBrowser ? out_.OpenBrowser : out_.Headless) = flag;
        return true;
      case Field::None:
        break;
    }
    return true;
  }

  bool enterContainer(bool isObject) {
    if (depth_ == 0 && !isObject) return false;
    // An object or array where a field's value belongs has the wrong type.
    if (depth_ == 1 && pending_ != Field::None) return false;
    if (++depth_ > kMaxNestingDepth) return false;
    return true;
  }

  bool leaveContainer() {
    --depth_;
    if (depth_ == 1) pending_ = Field::None;
    return true;
  }

  Config& out_;
  int depth_ = 0;
  Field pending_ = Field::None;
};

}  // namespace

bool decodeConfigFile(const std::string& bytes, Config& cfg) {
  // The parser would silently skip a byte order mark; a file that starts with
  // one is not JSON.
  if (startsWith(bytes, "\xEF\xBB\xBF")) return false;
  // Invalid UTF-8 inside a string reads as U+FFFD instead of spoiling the
  // whole file; outside strings any such byte is a syntax error either way.
  const std::string text = toValidUtf8(bytes);
  Config decoded = cfg;
  ConfigReader reader(decoded);
  try {
    if (!nlohmann::json::sax_parse(text, &reader)) return false;
  } catch (const std::exception&) {
    return false;
  }
  cfg = std::move(decoded);
  return true;
}

}  // namespace qf
