#include <algorithm>
#include <optional>

#include "base/percent_encoding.h"
#include "base/strings.h"
#include "http/server.h"

namespace qf::http {

namespace {

// The first value of a form-encoded key; pairs that do not decode are skipped,
// and so are pairs holding ";", which is no separator here.
std::optional<std::string> findQueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!unescapeQueryComponent(pair.substr(0, eq), key) || key != name) continue;
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescapeQueryComponent(rawValue, value)) continue;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string headerValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (equalFoldAscii(k, name)) return v;
  return "";
}

std::string Request::queryParam(std::string_view name) const {
  return findQueryValue(rawQuery, name).value_or("");
}

bool Request::hasQueryParam(std::string_view name) const {
  return findQueryValue(rawQuery, name).has_value();
}

long long Request::readBody(char* buf, size_t len) {
  if (!bodyReader) return 0;
  return bodyReader(buf, len);
}

bool Request::readBodyPrefix(std::string& out, size_t limit) {
  out.clear();
  char chunk[16 * 1024];
  while (out.size() < limit) {
    long long n = readBody(chunk, std::min(sizeof chunk, limit - out.size()));
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace qf::http
