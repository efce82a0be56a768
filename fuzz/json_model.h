// What the JSON targets expect of the readers, worked out another way: how
// deep a text's containers go before the parser stops (at its end or its
// first error), and the text with every escape of a lone UTF-16 surrogate
// made an escape of U+FFFD, which the library then reads like a browser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qf::fuzz {

// Whether a failure text carries the JSON library's internal tag; the
// parser quotes what it read last, so a body that holds the words itself
// proves nothing.
inline bool carriesLibraryTag(const std::string& text, std::string_view body) {
  return text.find("[json.exception.") != std::string::npos && body.find("json.exception") == std::string_view::npos;
}

// Counts while the library parses; never stops it early.
struct DepthCounter {
  std::size_t depth = 0, deepest = 0;
  bool failed = false;

  bool open() {
    if (++depth > deepest) deepest = depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    failed = true;
    return false;
  }
};

struct Shape {
  std::size_t deepest;  // up to the end, or up to the first error
  bool valid;
};

inline Shape shapeOf(std::string_view text, bool whole = true) {
  DepthCounter counter;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &counter, nlohmann::json::input_format_t::json, whole);
  return Shape{counter.deepest, ok && !counter.failed};
}

// Walks the text as a sequence of strings and other bytes, and inside each
// string as characters and escapes; outside strings nothing changes.
// `lones`, when given, counts the escapes replaced.
inline std::string lonesAsReplacement(std::string_view t, std::size_t* lones = nullptr) {
  auto unitAt = [&](size_t i) -> long {
    if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
    long unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      char c = t[k];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  };
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (!inString) {
      out += c;
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      out += c;
      inString = false;
    } else if (c != '\\') {
      out += c;
    } else if (long unit = unitAt(i); unit >= 0xD800 && unit <= 0xDBFF && unitAt(i + 6) >= 0xDC00 && unitAt(i + 6) <= 0xDFFF) {
      out.append(t.substr(i, 12));
      i += 11;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
      if (lones) ++*lones;
    } else {
      out.append(t.substr(i, 2));  // any other escape, or a broken one
      i += 1;
    }
  }
  return out;
}

}  // namespace qf::fuzz
