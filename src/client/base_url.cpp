#include "base/defaults.h"
#include "base/strings.h"
#include "client/client.h"

namespace qf {

std::string normalizeBaseURL(const std::string& raw) {
  std::string u = trimSpace(raw);
  if (u.empty()) return kDefaultServerURL;
  if (!startsWith(u, "http://") && !startsWith(u, "https://")) u = "https://" + u;
  // A normalised address must normalise to itself (a refused login puts the
  // old one back through here, and the saved one is read again at start):
  // blanks uncovered by the slashes go too, and a scheme left alone names no
  // server at all.
  for (size_t before = 0; before != u.size();) {
    before = u.size();
    while (!u.empty() && u.back() == '/') u.pop_back();
    u = trimSpace(u);
  }
  if (u == "http:" || u == "https:") return kDefaultServerURL;
  return u;
}

}  // namespace qf
