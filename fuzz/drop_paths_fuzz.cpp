// Files dropped on the popup: the native layer's decoding of "file://"
// addresses and the core's filter of the paths it is handed. The decoding
// must turn every valid escape into its byte and refuse a malformed or NUL
// escape; the filter must keep exactly the absolute paths (after taking off
// one "file://") that hold no NUL, and store them, with no client at hand, as the
// "Sunucu bağlantısı yok" record, or leave the snapshot alone when nothing
// is kept.
//
// Input: the dropped URIs, one per line (as in a "text/uri-list").
#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "desktop/drop_bridge.h"
#include "desktop/native/drop_native.h"
#include "fuzz/fuzz_support.h"

using namespace qf;
using qf::fuzz::show;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// nullopt: not a file address, or an escape that does not decode.
std::optional<std::string> referenceDecode(const std::string& uri) {
  if (uri.size() <= 6 || uri.rfind("file://", 0) != 0) return std::nullopt;
  std::string out;
  for (size_t i = 7; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out += uri[i];
      continue;
    }
    if (i + 2 >= uri.size()) return std::nullopt;
    int hi = hexDigit(uri[i + 1]), lo = hexDigit(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::vector<std::string> referenceFilter(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const auto& raw : paths) {
    std::string p = trimSpace(raw);
    if (p.rfind("file://", 0) == 0) p.erase(0, 7);
    if (!p.empty() && p[0] == '/' && p.find('\0') == std::string::npos) kept.push_back(p);
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What the native handler hands over: the decoded path, else the URI as it came.
  std::vector<std::string> handed;
  for (const std::string& uri : fuzz::splitAll(std::string_view(reinterpret_cast<const char*>(data), size), '\n')) {
    if (uri.find('\0') != std::string::npos) {
      // No C string from the native layer holds one, but the core must not
      // trust that: such a path reaches it as it is.
      handed.push_back(uri);
      continue;
    }
    char* decoded = drop_uri_decode_file(uri.c_str());
    std::optional<std::string> want = referenceDecode(uri);
    FUZZ_CHECK(static_cast<bool>(decoded) == static_cast<bool>(want), "%s %s", show(uri).c_str(),
               decoded ? "decoded" : "refused");
    if (decoded) {
      FUZZ_CHECK(*want == decoded, "%s decoded to %s, expected %s", show(uri).c_str(), show(decoded).c_str(),
                 show(*want).c_str());
      handed.emplace_back(decoded);
      g_free(decoded);
    } else {
      handed.push_back(uri);
    }
  }

  const std::string marker = "[fuzz] " + std::to_string(handed.size());
  static DropBridge bridge(nullptr, std::make_shared<UploadBoard>());  // no client: nothing leaves the machine
  bridge.setNativeDropEvent(marker);
  bridge.handleNativeDropPaths(handed);
  NativeDropInfo snap = bridge.last();
  std::vector<std::string> kept = referenceFilter(handed);
  if (kept.empty()) {
    FUZZ_CHECK(snap.Kind == "diag" && snap.Text == marker && !snap.Paths, "nothing kept, yet the snapshot changed");
  } else {
    FUZZ_CHECK(snap.Kind == "upload" && snap.Text == "Sunucu bağlantısı yok" && snap.Count == 0,
               "record %s %s", show(snap.Kind).c_str(), show(snap.Text).c_str());
    FUZZ_CHECK(snap.Paths && *snap.Paths == kept, "kept %zu paths, expected %zu",
               snap.Paths ? snap.Paths->size() : 0, kept.size());
    for (const auto& p : *snap.Paths) FUZZ_CHECK(!p.empty() && p[0] == '/', "kept %s", show(p).c_str());
  }
  return 0;
}
