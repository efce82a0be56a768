#include "client/raw_json.h"

#include <nlohmann/json.hpp>

namespace qf {

namespace {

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

bool splitJsonArray(std::string_view text, std::vector<std::string>& elements, std::string& why, bool& isNull) {
  elements.clear();
  isNull = false;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    why = e.what();
    return false;
  }
  if (parsed.is_null()) {
    isNull = true;
    return true;
  }
  if (!parsed.is_array()) {
    why = std::string("json: cannot unmarshal ") + parsed.type_name() + " into a list of entries";
    return false;
  }
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  ++i;  // '['
  while (i < text.size()) {
    while (i < text.size() && (isBlank(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] == ']') break;
    size_t end = valueEnd(text, i);
    elements.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return true;
}

}  // namespace qf
