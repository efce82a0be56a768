#include "client/raw_json.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"

namespace qf {

namespace {

// Takes the parser's events without building anything: what the text is
// made of at its top, and why it is not JSON.
struct TopLevel {
  enum class Kind { none, array, null, other } kind = Kind::none;
  std::string failure;

  std::size_t depth = 0;

  bool first(Kind k) {
    if (kind == Kind::none) kind = k;
    return true;
  }
  // The text is passed on without being built, but the page reads every
  // entry into a value of its own; the same bound as for every other reply.
  bool enter(Kind k) {
    if (++depth > kMaxJsonDepth) {
      failure = tooDeepText();
      return false;
    }
    return first(k);
  }
  bool null() { return first(Kind::null); }
  bool boolean(bool) { return first(Kind::other); }
  bool number_integer(nlohmann::json::number_integer_t) { return first(Kind::other); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return first(Kind::other); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return first(Kind::other); }
  bool string(std::string&) { return first(Kind::other); }
  bool binary(nlohmann::json::binary_t&) { return first(Kind::other); }
  bool start_object(std::size_t) { return enter(Kind::other); }
  bool key(std::string&) { return true; }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) { return enter(Kind::array); }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    failure = jsonFailureText(e);
    return false;
  }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the JSON value starting at i (the text is known to be valid).
size_t valueEnd(std::string_view t, size_t i) {
  if (t[i] == '"') {
    for (size_t k = i + 1; k < t.size(); ++k) {
      if (t[k] == '\\') ++k;
      else if (t[k] == '"') return k + 1;
    }
    return t.size();
  }
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (size_t k = i; k < t.size(); ++k) {
      char c = t[k];
      if (c == '"') {
        k = valueEnd(t, k) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return k + 1;
      }
    }
    return t.size();
  }
  size_t k = i;
  while (k < t.size() && !isBlank(t[k]) && t[k] != ',' && t[k] != ']' && t[k] != '}') ++k;
  return k;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> splitJsonArray(std::string_view text) {
  using Split = Result<std::optional<std::vector<std::string>>>;
  // The parser would pass over a byte order mark, which is no JSON and
  // would be left in front of the first element.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Split{{}, Error("a byte order mark before the JSON text")};
  TopLevel top;
  // Checked the way every JSON is read; the elements keep their own bytes.
  std::string repaired;
  nlohmann::json::sax_parse(loneSurrogatesReplaced(text, repaired), &top);
  if (!top.failure.empty()) return Split{{}, Error(top.failure)};
  if (top.kind == TopLevel::Kind::null) return Split{};
  if (top.kind != TopLevel::Kind::array) return Split{{}, Error("the JSON text is not an array")};

  std::vector<std::string> out;
  size_t i = 0;
  while (isBlank(text[i])) ++i;
  ++i;  // '['
  while (i < text.size()) {
    while (i < text.size() && (isBlank(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] == ']') break;
    size_t end = valueEnd(text, i);
    out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return Split{std::move(out), Error()};
}

}  // namespace qf
