#include "base/percent_encoding.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace qf {

namespace {

// What a part keeps besides the unreserved characters (letters, digits and
// "-._~"), which every part keeps.
const char* keptBesidesUnreserved(UrlPart part) {
  switch (part) {
    case UrlPart::path:
      return "$&+,/:;=@";
    case UrlPart::filePath:
      return "$&+/:=@";
    case UrlPart::queryComponent:
      return nullptr;
    case UrlPart::headerText:
      return "!\"#$%&'()*+,/:;<=>?@[\\]^`{|}";
  }
  return nullptr;
}

void appendEscaped(std::string& out, std::string_view run, const char* kept) {
  if (run.empty()) return;  // GLib takes no null pointer, which an empty view may hold
  std::unique_ptr<char, decltype(&g_free)> escaped(
      g_uri_escape_bytes(reinterpret_cast<const guint8*>(run.data()), run.size(), kept), g_free);
  out += escaped.get();
}

}  // namespace

std::string percentEncode(std::string_view in, UrlPart part) {
  const char* kept = keptBesidesUnreserved(part);
  // Written here, between the runs GLib encodes: a form's blank, which GLib
  // has no form for, and a NUL, which GLib would keep raw whenever a part
  // keeps anything (it looks bytes up with strchr, which finds the NUL that
  // ends the list).
  const bool form = part == UrlPart::queryComponent;
  const char between = form ? ' ' : '\0';
  const char* betweenForm = form ? "+" : "%00";
  std::string out;
  out.reserve(in.size());
  for (;;) {
    const size_t at = in.find(between);
    appendEscaped(out, in.substr(0, at), kept);
    if (at == std::string_view::npos) break;
    out += betweenForm;
    in.remove_prefix(at + 1);
  }
  return out;
}

bool unescapePath(std::string_view in, std::string& out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  GBytes* bytes = g_uri_unescape_bytes(in.data(), static_cast<gssize>(in.size()), nullptr, nullptr);
  if (!bytes) return false;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  out.assign(data ? data : "", size);
  g_bytes_unref(bytes);
  return true;
}

bool unescapeQueryComponent(std::string_view in, std::string& out) {
  // A literal "+" is a blank; an encoded one (%2B) is decoded after this and
  // stays a plus.
  std::string blanks(in);
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return unescapePath(blanks, out);
}

}  // namespace qf
