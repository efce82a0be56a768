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

}  // namespace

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
  json value;
  BoundedBuilder builder(value);
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, whole);
  // What was built before a stop is a fragment; nothing of it is kept.
  if (!ok) return Error(builder.failure().empty() ? "not JSON" : builder.failure());
  return value;
}

}  // namespace qf
