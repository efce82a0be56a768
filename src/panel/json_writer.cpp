#include "panel/json_writer.h"

#include <cstdint>
#include <vector>

#include "base/json_string.h"
#include "base/log.h"

namespace qf {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i] (valid = true), or of its
// maximal ill-formed prefix (valid = false, at least 1 byte).
size_t utf8Sequence(std::string_view s, size_t i, bool& valid) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = at(i);
  valid = true;
  if (lead < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    valid = false;
    return 1;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      valid = false;
      return k;
    }
    unsigned char c = at(i + k);
    bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      valid = false;
      return k;
    }
  }
  return need + 1;
}

// Appends s through the escaper, with one U+FFFD in place of each maximal
// ill-formed sequence, so that assembled objects and raw passthrough read the
// same on broken input.
void appendRepairedEscaped(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    bool valid;
    size_t n = utf8Sequence(s, i, valid);
    if (!valid) {
      appendJsonEscaped(out, s.substr(run, i - run));
      out += kReplacement;
      run = i + n;
    }
    i += n;
  }
  appendJsonEscaped(out, s.substr(run));
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  appendRepairedEscaped(out, s);
  out += '"';
}

// Compact, keys in the value's own order; numbers, booleans and null as the
// library writes them inside a container.
template <class Json>
void appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it != v.begin()) out += ',';
        appendString(out, it.key());
        out += ':';
        appendValue(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it != v.begin()) out += ',';
        appendValue(out, *it);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const typename Json::string_t&>());
      return;
    default:
      out += v.dump();
      return;
  }
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A streaming tokenizer that checks the JSON grammar while it copies the
// significant bytes; containers are tracked on an explicit stack, so deep
// nesting costs memory, not call depth.
class Compactor {
 public:
  Compactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  Error run() {
    out_.clear();
    out_.reserve(in_.size());
    for (;;) {
      skipSpace();
      if (i_ == in_.size()) {
        if (want_ == Want::end) return Error();
        return Error("unexpected end of JSON input");
      }
      char c = in_[i_];
      Error err;
      switch (want_) {
        case Want::value:
        case Want::valueOrClose:
          if (c == ']' && want_ == Want::valueOrClose) {
            err = close(c);
          } else {
            err = value();
          }
          break;
        case Want::keyOrClose:
        case Want::key:
          if (c == '}' && want_ == Want::keyOrClose) {
            err = close(c);
          } else if (c == '"') {
            err = string();
            want_ = Want::colon;
          } else {
            err = unexpected("looking for beginning of object key string");
          }
          break;
        case Want::colon:
          if (c != ':') return unexpected("after object key");
          out_ += ':';
          ++i_;
          want_ = Want::value;
          break;
        case Want::commaOrClose:
          if (c == ',') {
            out_ += ',';
            ++i_;
            want_ = stack_.back() == '{' ? Want::key : Want::value;
          } else if (c == '}' || c == ']') {
            err = close(c);
          } else {
            err = unexpected(stack_.back() == '{' ? "after object key:value pair" : "after array element");
          }
          break;
        case Want::end:
          return unexpected("after top-level value");
      }
      if (err) return err;
    }
  }

 private:
  enum class Want { value, valueOrClose, keyOrClose, key, colon, commaOrClose, end };

  void skipSpace() {
    while (i_ < in_.size() && (in_[i_] == ' ' || in_[i_] == '\t' || in_[i_] == '\n' || in_[i_] == '\r')) ++i_;
  }

  Error unexpected(const char* where) const {
    return Error(strformat("invalid character at byte %zu %s", i_, where));
  }

  void afterValue() { want_ = stack_.empty() ? Want::end : Want::commaOrClose; }

  Error close(char c) {
    char open = c == '}' ? '{' : '[';
    if (stack_.empty() || stack_.back() != open) return unexpected("closing a container that is not open");
    stack_.pop_back();
    out_ += c;
    ++i_;
    afterValue();
    return Error();
  }

  Error value() {
    char c = in_[i_];
    Error err;
    if (c == '{' || c == '[') {
      stack_.push_back(c);
      out_ += c;
      ++i_;
      want_ = c == '{' ? Want::keyOrClose : Want::valueOrClose;
      return Error();
    }
    if (c == '"') {
      err = string();
    } else if (c == '-' || isDigit(c)) {
      err = number();
    } else if (c == 't') {
      err = literal("true");
    } else if (c == 'f') {
      err = literal("false");
    } else if (c == 'n') {
      err = literal("null");
    } else {
      return unexpected("looking for beginning of value");
    }
    if (!err) afterValue();
    return err;
  }

  Error literal(std::string_view word) {
    if (in_.substr(i_, word.size()) != word) return unexpected("in literal");
    out_.append(word);
    i_ += word.size();
    return Error();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, copied digit for digit.
  Error number() {
    size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < in_.size() && isDigit(in_[i_])) ++i_;
      return i_ > from;
    };
    if (in_[i_] == '-') ++i_;
    if (i_ < in_.size() && in_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return unexpected("in numeric literal");
    }
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      if (!digits()) return unexpected("after decimal point in numeric literal");
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      if (!digits()) return unexpected("in exponent of numeric literal");
    }
    out_.append(in_.substr(start, i_ - start));
    return Error();
  }

  // Escapes are kept as written; the runs between them go through the
  // escaper, which only has the markup-safe escapes left to apply.
  Error string() {
    out_ += '"';
    ++i_;
    while (i_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[i_]);
      if (c == '"') {
        out_ += '"';
        ++i_;
        return Error();
      }
      if (c < 0x20) return unexpected("in string literal");
      if (c == '\\') {
        Error err = escape();
        if (err) return err;
        continue;
      }
      size_t start = i_;
      while (i_ < in_.size() && in_[i_] != '"' && in_[i_] != '\\' && static_cast<unsigned char>(in_[i_]) >= 0x20) ++i_;
      appendRepairedEscaped(out_, in_.substr(start, i_ - start));
    }
    return Error("unexpected end of JSON input");
  }

  Error escape() {
    if (i_ + 1 >= in_.size()) return Error("unexpected end of JSON input");
    char e = in_[i_ + 1];
    size_t len = 2;
    if (e == 'u') {
      len = 6;
      for (size_t k = 2; k < 6; ++k) {
        if (i_ + k >= in_.size() || !isHexDigit(in_[i_ + k])) {
          i_ += k;
          return unexpected("in \\u hexadecimal character escape");
        }
      }
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      ++i_;
      return unexpected("in string escape code");
    }
    out_.append(in_.substr(i_, len));
    i_ += len;
    return Error();
  }

  std::string_view in_;
  std::string& out_;
  size_t i_ = 0;
  Want want_ = Want::value;
  std::vector<char> stack_;
};

void writeEncoded(http::ResponseWriter& w, int status, std::string body) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  body += '\n';
  // With its length known the answer can go out on a flush, before the
  // handler has cleaned up behind it.
  w.setHeader("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  // A failed write means the client is gone; the status is out already.
  w.write(body);
}

}  // namespace

std::string encodeJSON(const nlohmann::json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string encodeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

Error compactJSON(std::string_view raw, std::string& out) {
  Error err = Compactor(raw, out).run();
  if (err) out.clear();
  return err;
}

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  writeEncoded(w, status, encodeJSON(value));
}

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeEncoded(w, status, encodeJSON(value));
}

Error writeRawJSON(http::ResponseWriter& w, int status, std::string_view raw) {
  std::string body;
  Error err = compactJSON(raw, body);
  if (err) return err;
  writeEncoded(w, status, std::move(body));
  return Error();
}

}  // namespace qf
