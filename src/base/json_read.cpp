#include "base/json_read.h"

namespace qf {

namespace {

using nlohmann::json;

// Builds the value through the library's own builder, counting how deep the
// containers go and stopping the parse at the first one past the limit.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    failure_ = jsonFailureText(e);
    return false;
  }

  const std::string& failure() const { return failure_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    failure_ = tooDeepText();
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::string failure_;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 unit of the escape "\uXXXX" at t[i], or -1 when there is none.
int escapedUnit(std::string_view t, size_t i) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(t[k])) return -1;
    unit = unit * 16 + (t[k] <= '9' ? t[k] - '0' : (t[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

bool isHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string_view loneSurrogatesReplaced(std::string_view text, std::string& storage) {
  if (text.find("\\u") == std::string_view::npos) return text;
  storage.assign(text);
  std::string& out = storage;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\\') continue;
    int unit = escapedUnit(out, i);
    if (unit < 0) {
      ++i;  // an escape of another kind: its second character is not a start
      continue;
    }
    if (isHigh(unit) && isLow(escapedUnit(out, i + 6))) {
      i += 11;  // a pair, as it should be
      continue;
    }
    if (isHigh(unit) || isLow(unit)) out.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

std::string jsonFailureText(const json::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

std::string tooDeepText() { return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

Result<json> readJson(std::string_view text, bool whole) {
  std::string repaired;
  text = loneSurrogatesReplaced(text, repaired);
  json value;
  BoundedBuilder builder(value);
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, whole);
  // What was built before a stop is a fragment; nothing of it is kept.
  if (!ok) return Error(builder.failure().empty() ? "not JSON" : builder.failure());
  return value;
}

}  // namespace qf
