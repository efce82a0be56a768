// Remote paths inside the server's share.
#include <nlohmann/json.hpp>

#include "base/c_string.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/client.h"

namespace qf {

// White space is trimmed before the outer slashes, and slashes inside a part stay: " /a/ ", "//"
// and "b/c" give "a/b/c".
std::string joinRemotePath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& raw : parts) {
    std::string p = trimSpace(raw);
    size_t b = p.find_first_not_of('/');
    if (b == std::string::npos) continue;
    size_t e = p.find_last_not_of('/');
    p = p.substr(b, e - b + 1);
    if (!out.empty()) out += "/";
    out += p;
  }
  return out;
}

// Segments are compared after trimming, so "a/ .. /b" is refused like "a/../b", while a name such
// as "..." passes.
bool isSendableRemotePath(const std::string& remotePath) {
  if (holdsNul(remotePath)) return false;
  size_t i = 0;
  while (i <= remotePath.size()) {
    size_t j = remotePath.find('/', i);
    if (j == std::string::npos) j = remotePath.size();
    std::string seg = trimSpace(std::string_view(remotePath).substr(i, j - i));
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

// A set err outranks the status: the result is not OK even at 200 and carries err's text. Without
// one, 204 is OK and 404 gives "HTTP 404".
UploadResult uploadResult(const std::string& name, const std::string& path, std::int64_t size, long status,
                          const Error& err) {
  UploadResult r{name, path, size, false, ""};
  r.OK = !err && status >= 200 && status <= 299;
  if (err)
    r.Error = err.text();
  else if (!r.OK)
    r.Error = strformat("HTTP %ld", status);
  return r;
}

// Members keep this order in the output, and "error" is left out when its text is empty.
void to_json(nlohmann::ordered_json& j, const UploadResult& r) {
  j = nlohmann::ordered_json{{"name", r.Name}, {"path", r.Path}, {"size", r.Size}, {"ok", r.OK}};
  if (!r.Error.empty()) j["error"] = r.Error;
}

}  // namespace qf
