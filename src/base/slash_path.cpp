/*
 * Splits a path at its slashes in one pass, keeps the surviving elements as views into the
 * argument, and joins them into a new string at the end.
 */
#include "base/slash_path.h"

#include <vector>

namespace qf {

std::string cleanSlashPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t climbs = 0;  // leading ".." of a relative path that nothing can absorb
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // "a/../../b" keeps a, drops it again, counts one climb and keeps b, giving "../b"; "/../b" is
    // rooted, so its climb vanishes and "/b" remains.
    if (elem == "..") {
      if (!kept.empty())
        kept.pop_back();
      else if (!rooted)
        ++climbs;
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < climbs; ++k) out += k ? "/.." : "..";
  for (auto elem : kept) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += elem;
  }
  return out.empty() ? "." : out;
}

}  // namespace qf
