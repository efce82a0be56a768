#include "desktop/drop_bridge.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/c_string.h"
#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"

namespace qf {

namespace {

// Never destroyed: an upload thread may still finish while the process exits.
struct DropState {
  std::mutex pendingDropMu;
  std::vector<std::string> pendingDropPaths;  // the drop in progress
  std::mutex nativeDropMu;
  NativeDropInfo lastNativeDrop;
  std::shared_mutex clientMu;
  std::shared_ptr<Client> client;  // what drops upload with
};
DropState& drops() {
  static DropState* state = new DropState;
  return *state;
}

std::int64_t nowUnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void storeDrop(NativeDropInfo info) {
  info.TS = nowUnixMillis();
  DropState& d = drops();
  std::lock_guard<std::mutex> lk(d.nativeDropMu);
  d.lastNativeDrop = std::move(info);
}

// Keeps absolute local paths; a leading "file://" is taken off as it is,
// without percent-decoding. A path holding a NUL is dropped: the system
// calls of the upload would see only the part before it.
std::vector<std::string> localDropPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& raw : paths) {
    std::string p = trimSpace(raw);
    if (p.empty() || holdsNul(p)) continue;
    if (startsWith(p, "file://")) p.erase(0, 7);
    if (!p.empty() && p[0] == '/') kept.push_back(std::move(p));
  }
  return kept;
}

std::string uploadSummary(const std::vector<UploadResult>& results, int& ok) {
  ok = 0;
  std::vector<std::string> failed;
  for (const UploadResult& r : results) {
    if (r.OK)
      ++ok;
    else
      failed.push_back(r.Name);
  }
  if (failed.empty()) return strformat("%d öğe yüklendi", ok);
  std::string names;
  for (size_t i = 0; i < failed.size(); ++i) names += (i ? ", " : "") + failed[i];
  return strformat("%d öğe yüklendi, %d hata (%s)", ok, static_cast<int>(failed.size()), names.c_str());
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const NativeDropInfo& d) {
  j = nlohmann::ordered_json::object();
  j["kind"] = d.Kind;
  j["text"] = d.Text;
  j["count"] = d.Count;
  j["ts"] = d.TS;
  if (d.Paths)
    j["paths"] = *d.Paths;
  else
    j["paths"] = nullptr;
}

void setDropClient(std::shared_ptr<Client> client) {
  DropState& d = drops();
  std::unique_lock<std::shared_mutex> lk(d.clientMu);
  d.client = std::move(client);
}

NativeDropInfo getNativeDrop() {
  DropState& d = drops();
  std::lock_guard<std::mutex> lk(d.nativeDropMu);
  return d.lastNativeDrop;
}

void setNativeDrop(const std::string& text, int count, const std::vector<std::string>& paths) {
  storeDrop(NativeDropInfo{"upload", text, count, 0, paths});
}

void setNativeDropEvent(const std::string& text) { storeDrop(NativeDropInfo{"diag", text, 0, 0, std::nullopt}); }

void handleNativeDropPaths(const std::vector<std::string>& paths) {
  handleNativeDropPathsWithin(paths, std::chrono::seconds(600));
}

void handleNativeDropPathsWithin(const std::vector<std::string>& paths, std::chrono::milliseconds limit) {
  std::vector<std::string> kept = localDropPaths(paths);
  if (kept.empty()) return;

  std::shared_ptr<Client> client;
  {
    DropState& d = drops();
    std::shared_lock<std::shared_mutex> lk(d.clientMu);
    client = d.client;
  }
  if (!client) {
    setNativeDrop("Sunucu bağlantısı yok", 0, kept);
    return;
  }
  // Not tied to the tray: an upload started before quitting may finish.
  Context ctx = Context::background().withTimeout(limit);
  Result<std::vector<UploadResult>> uploaded = client->UploadLocalPaths(ctx, kept, "");
  if (uploaded.err) {
    setNativeDrop("Yükleme hatası: " + uploaded.err.text(), 0, kept);
  } else {
    int ok = 0;
    std::string text = uploadSummary(uploaded.value, ok);
    setNativeDrop(text, ok, kept);
  }
  ctx.cancel();
}

}  // namespace qf

extern "C" {

void go_native_drop_event(const char* text) { qf::setNativeDropEvent(text ? text : ""); }

void go_native_drop_add_path(const char* path) {
  if (!path) return;
  qf::DropState& d = qf::drops();
  std::lock_guard<std::mutex> lk(d.pendingDropMu);
  d.pendingDropPaths.emplace_back(path);
}

void go_native_drop_commit(void) {
  std::vector<std::string> taken;
  {
    qf::DropState& d = qf::drops();
    std::lock_guard<std::mutex> lk(d.pendingDropMu);
    taken.swap(d.pendingDropPaths);
  }
  if (taken.empty()) return;
  // The GTK thread never waits for an upload; the 600 s limit ends the thread.
  std::thread([paths = std::move(taken)] { qf::handleNativeDropPaths(paths); }).detach();
}

}  // extern "C"
