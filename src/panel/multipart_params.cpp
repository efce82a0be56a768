#include "panel/multipart_params.h"

#include "base/percent_encoding.h"
#include "base/strings.h"

namespace qf {

namespace {

bool isTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// A MIME token (RFC 2045, section 5.1) also allows the braces that an HTTP
// token leaves out.
// The token characters of HTTP (RFC 9110, section 5.6.2), and the braces
// some clients leave unquoted in names.
bool isMimeTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~{}").find(c) != std::string_view::npos;
}

void skipBlanks(std::string_view& v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
}

// Returns an empty string and leaves the view alone when no token starts here; the callers take
// that as malformed.
std::string consumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isMimeTokenChar(v[n])) ++n;
  std::string out(v.substr(0, n));
  v.remove_prefix(n);
  return out;
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 text alone.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A token or a quoted string. Inside quotes a backslash escapes only a
// special character; before anything else it is a literal backslash, as old
// browsers send Windows paths ("C:\dir\a.txt") without escaping them.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string tok = consumeToken(v);
    if (tok.empty()) return std::nullopt;
    return tok;
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      // The view moves past the closing quote only on success; on failure it stays at the opening
      // one.
      v.remove_prefix(i + 1);
      return out;
    }
    // The text "a\"b\c" in quotes yields a"b\c: the first backslash goes, the second stays.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// `charset'language'percent-encoded` with a UTF-8 or US-ASCII charset.
std::optional<std::string> decodeExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(std::string(v.substr(0, q1)));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  if (!unescapePath(v.substr(q2 + 1), out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<MediaValue> parseMediaValue(std::string_view v) {
  MediaValue out;
  skipBlanks(v);
  out.type = consumeToken(v);
  if (out.type.empty()) return std::nullopt;
  if (!v.empty() && v.front() == '/') {
    v.remove_prefix(1);
    std::string sub = consumeToken(v);
    if (sub.empty()) return std::nullopt;
    out.type += "/" + sub;
  }
  out.type = lower(out.type);

  std::map<std::string, std::string> extended;
  for (;;) {
    skipBlanks(v);
    if (v.empty()) break;
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
    skipBlanks(v);
    if (v.empty()) break;  // a trailing ";" is tolerated
    std::string name = lower(consumeToken(v));
    if (name.empty()) return std::nullopt;
    skipBlanks(v);
    if (v.empty() || v.front() != '=') return std::nullopt;
    v.remove_prefix(1);
    skipBlanks(v);
    std::optional<std::string> value = consumeValue(v);
    if (!value) return std::nullopt;
    if (endsWith(name, "*")) {
      std::optional<std::string> decoded = decodeExtended(*value);
      if (!decoded) return std::nullopt;
      std::string plain = name.substr(0, name.size() - 1);
      out.extended.insert(plain);
      extended.emplace(std::move(plain), std::move(*decoded));
    } else {
      out.params.emplace(std::move(name), std::move(*value));
    }
  }
  for (auto& [name, value] : extended) out.params[name] = std::move(value);
  return out;
}

std::string decodeFormDataName(std::string_view written) {
  std::string out;
  out.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    std::string_view next = written.substr(i, 3);
    if (equalFoldAscii(next, "%22")) {
      out.push_back('"');
    } else if (equalFoldAscii(next, "%0D")) {
      out.push_back('\r');
    } else if (equalFoldAscii(next, "%0A")) {
      out.push_back('\n');
    } else {
      out.push_back(written[i]);
      continue;
    }
    i += 2;
  }
  return out;
}

}  // namespace qf
