// normalizeBaseURL against its definition (trim, default address, "https://"
// in front of anything without an exact lower-case scheme, slashes and blanks
// removed from the end), and the round trip the saved settings rely on: a
// client made with a server URL read from another client addresses the same.
#include <string>

#include "base/defaults.h"
#include "base/strings.h"
#include "client/client.h"
#include "fuzz/fuzz_support.h"

using namespace qf;
using qf::fuzz::show;

namespace {

// Trim, default address, "https://" in front, then slashes and blanks off the
// end until none is left; a bare scheme names no server.
std::string referenceNormalize(const std::string& raw) {
  std::string u = trimSpace(raw);
  if (u.empty()) return "http://localhost:8080";
  if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) u.insert(0, "https://");
  while (true) {
    std::string shorter = u;
    while (!shorter.empty() && shorter.back() == '/') shorter.pop_back();
    shorter = trimSpace(shorter);
    if (shorter == u) break;
    u = shorter;
  }
  if (u == "http:" || u == "https:") return "http://localhost:8080";
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);

  const std::string norm = normalizeBaseURL(raw);
  FUZZ_CHECK(norm == referenceNormalize(raw), "normalizeBaseURL(%s) = %s, expected %s", show(raw).c_str(),
             show(norm).c_str(), show(referenceNormalize(raw)).c_str());
  FUZZ_CHECK(norm.empty() || norm.back() != '/', "%s ends in a slash", show(norm).c_str());
  FUZZ_CHECK(norm.rfind("http://", 0) == 0 || norm.rfind("https://", 0) == 0, "%s has no scheme",
             show(norm).c_str());
  FUZZ_CHECK(norm.size() > std::string_view("https://").size() - (norm[4] == ':' ? 1 : 0),
             "%s names no server", show(norm).c_str());

  Client client(raw, "", "");
  FUZZ_CHECK(client.ServerURL() == norm, "the client stored %s, expected %s", show(client.ServerURL()).c_str(),
             show(norm).c_str());
  const std::string before = client.ServerURL();
  Client again(before, "", "");
  FUZZ_CHECK(again.ServerURL() == before, "putting back %s (from %s) gave %s", show(before).c_str(),
             show(raw).c_str(), show(again.ServerURL()).c_str());
  return 0;
}
