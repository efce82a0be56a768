// What the panel asks of the desktop it runs on. The panel is an HTTP API and
// knows no tray, popup or toolkit: a tray run hands it an implementation of
// this interface, a run without a desktop (headless) keeps the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qf {

// The last drag-and-drop onto the popup, as "/api/native-drop" reports it.
struct NativeDropInfo {
  std::string Kind;  // "upload", "diag", or "" before anything happened
  std::string Text;
  int Count = 0;
  std::int64_t TS = 0;  // Unix milliseconds
  std::optional<std::vector<std::string>> Paths;  // null for "diag" and at start
  // The progress id ("/api/upload-progress?id=...") of a drop still uploading.
  std::optional<std::string> Upload;
};
// Keys in field order: "kind", "text", "count", "ts", "paths", then "upload"
// only while a drop uploads, so that the answer is otherwise unchanged.
void to_json(nlohmann::ordered_json& j, const NativeDropInfo& d);

class PanelDesktop {
 public:
  virtual ~PanelDesktop() = default;
  // Every call comes from a panel request's thread and must return at once.
  // Hides the popup if one is shown.
  virtual void hidePopup() {}
  // Opens an http:// or https:// address in the user's browser.
  virtual void openBrowser(const std::string& url) { (void)url; }
  // The last drop onto the popup; all zero when there was none.
  virtual NativeDropInfo lastNativeDrop() const { return {}; }
  // The page logged in or out: whatever shows the session elsewhere (the
  // tray's tooltip) looks again now rather than at its next check.
  virtual void sessionChanged() {}
};

}  // namespace qf
