#include "panel/json_writer.h"

#include "base/json_string.h"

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
// library writes them inside a container. Containers are walked with a
// stack of our own, not by recursion, so no depth of value can exhaust the
// thread's stack.
template <class Json>
void appendValue(std::string& out, const Json& root) {
  struct Open {
    const Json* container;
    typename Json::const_iterator next;
  };
  std::vector<Open> open;
  const Json* v = &root;
  while (true) {
    if (v) {
      switch (v->type()) {
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array:
          out += v->is_object() ? '{' : '[';
          open.push_back(Open{v, v->cbegin()});
          break;
        case nlohmann::json::value_t::string:
          appendString(out, v->template get_ref<const typename Json::string_t&>());
          break;
        default:
          out += v->dump();
          break;
      }
      v = nullptr;
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    if (top.container->is_object()) {
      appendString(out, top.next.key());
      out += ':';
    }
    v = &*top.next;
    ++top.next;
  }
}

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

void appendCompactJSON(std::string& out, std::string_view valid) {
  for (size_t i = 0; i < valid.size();) {
    char c = valid[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    out += c;
    ++i;
    if (c != '"') continue;
    // Inside a string: escapes kept as written, the runs between them through
    // the escaper, which only has the markup-safe escapes left to apply.
    while (i < valid.size() && valid[i] != '"') {
      if (valid[i] == '\\') {
        out.append(valid.substr(i, 2));
        i += 2;
        continue;
      }
      size_t start = i;
      while (i < valid.size() && valid[i] != '"' && valid[i] != '\\') ++i;
      appendJsonEscaped(out, valid.substr(start, i - start));
    }
    if (i < valid.size()) {
      out += '"';
      ++i;
    }
  }
}

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  writeEncoded(w, status, encodeJSON(value));
}

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeEncoded(w, status, encodeJSON(value));
}

void writeRawJSONArray(http::ResponseWriter& w, int status, const std::vector<std::string>& elements) {
  size_t size = 2;
  for (const std::string& e : elements) size += e.size() + 1;
  std::string body;
  body.reserve(size);
  body += '[';
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) body += ',';
    appendCompactJSON(body, elements[i]);
  }
  body += ']';
  writeEncoded(w, status, std::move(body));
}

}  // namespace qf
