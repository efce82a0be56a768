#include "drive/rclone_remote.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace qf {

namespace {

std::string remoteName(const std::string& serverURL, const std::string& user) {
  // The separator cannot occur in a URL, so no two pairs give the same text.
  std::string key = serverURL + '\n' + user;
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, key.c_str(), static_cast<gssize>(key.size()));
  std::string name = "quillfen" + std::string(sum, 16);
  g_free(sum);
  return name;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Printable ASCII, no blank at either end: rclone trims blanks around a
// header value and its HTTP layer refuses control bytes, so anything else
// would not arrive as given.
bool travelsAsCookieValue(const std::string& token) {
  if (token.empty() || token.front() == ' ' || token.back() == ' ') return false;
  for (unsigned char c : token)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

std::string backslashEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string quotesDoubled(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out;
}

std::string percentEncoded(const std::string& s) {
  gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out = e ? e : s;
  g_free(e);
  return out;
}

}  // namespace

Result<RcloneRemote> rcloneRemote(const std::string& serverURL, const std::string& user, const std::string& token) {
  if (!travelsAsCookieValue(token))
    return Error("oturum anahtarı denetim karakteri, ASCII dışı bayt ya da başında veya sonunda boşluk içeriyor; sürücüye aktarılamıyor");
  RcloneRemote r;
  r.name = remoteName(serverURL, user);
  const std::string prefix = "RCLONE_CONFIG_" + upper(r.name) + "_";
  r.env = {
      {prefix + "TYPE", "webdav"},
      {prefix + "URL", serverURL + "/"},
      {prefix + "VENDOR", "other"},
      // rclone splits this one at its first colon only; the remote's own
      // header list would split at every comma of the token.
      {"RCLONE_HEADER", "Cookie: quillfen_token=" + token},
  };
  return r;
}

std::string maskSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  std::vector<std::string> forms = {percentEncoded(secret), backslashEscaped(secret), quotesDoubled(secret), secret};
  // Longest forms first, so that a shorter one never leaves a tail behind.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& form : forms) replaceAll(text, form, "***");
  return text;
}

}  // namespace qf
