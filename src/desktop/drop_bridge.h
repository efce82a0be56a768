// Files dragged onto the popup: the core side of the native drop bridge and
// the snapshot of the last drop that the panel polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "desktop/drop_entry_points.h"

namespace qf {

struct NativeDropInfo {
  std::string Kind;  // "upload", "diag", or "" before anything happened
  std::string Text;
  int Count = 0;
  std::int64_t TS = 0;  // Unix milliseconds
  std::optional<std::vector<std::string>> Paths;  // null for "diag" and at start
};
// Keys in field order: "kind", "text", "count", "ts", "paths".
void to_json(nlohmann::ordered_json& j, const NativeDropInfo& d);

// The client that drops upload with. The native drop handlers reach the core
// through C entry points that carry no context, so the tray hands its client
// over here; without one a drop is answered "Sunucu bağlantısı yok".
void setDropClient(std::shared_ptr<Client> client);

NativeDropInfo getNativeDrop();
void setNativeDrop(const std::string& text, int count, const std::vector<std::string>& paths);
void setNativeDropEvent(const std::string& text);
// Filters the paths, uploads them with the drop client (600 s limit) and
// stores the outcome.
void handleNativeDropPaths(const std::vector<std::string>& paths);
// The same with another time limit for the upload.
void handleNativeDropPathsWithin(const std::vector<std::string>& paths, std::chrono::milliseconds limit);

}  // namespace qf
