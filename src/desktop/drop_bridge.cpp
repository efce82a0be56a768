#include "desktop/drop_bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/c_string.h"
#include "base/log.h"
#include "base/strings.h"
#include "panel/upload_endpoints_progress.h"

namespace qf {

const char* const kDropNeedsLogin = "Yüklemek için önce giriş yapın";

namespace {

std::int64_t nowUnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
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
  // With three results of which b.txt failed, ok is 2 and the text reads "2 öğe yüklendi, 1 hata
  // (b.txt)".
  if (failed.empty()) return strformat("%d öğe yüklendi", ok);
  std::string names;
  for (size_t i = 0; i < failed.size(); ++i) names += (i ? ", " : "") + failed[i];
  return strformat("%d öğe yüklendi, %d hata (%s)", ok, static_cast<int>(failed.size()), names.c_str());
}

NativeDropInfo dropRecord(std::string kind, std::string text, int count,
                       std::optional<std::vector<std::string>> paths) {
  NativeDropInfo info;
  info.Kind = std::move(kind);
  info.Text = std::move(text);
  info.Count = count;
  info.TS = nowUnixMillis();
  info.Paths = std::move(paths);
  return info;
}

// The board is the process's, and a page may still ask about a drop of an
// earlier bridge: ids are never reused within a process.
std::string newDropId() {
  static std::atomic<unsigned long long> counter{0};
  return "drop-" + std::to_string(++counter);
}

}  // namespace

DropBridge::DropBridge(std::shared_ptr<Client> client, std::shared_ptr<UploadBoard> uploads)
    : client_(std::move(client)), board_(std::move(uploads)) {}

// Upload threads use this object's members, so they must be joined before those are destroyed.
DropBridge::~DropBridge() { stop(); }

NativeDropInfo DropBridge::last() const {
  std::lock_guard<std::mutex> lk(nativeDropMu_);
  NativeDropInfo info = lastNativeDrop_;
  // Set on the copy only, so the stored outcome never carries a progress id. With drop-1 and
  // drop-2 running this gives drop-2, and drop-1 again if drop-2 ends first.
  if (!runningDrops_.empty()) info.Upload = runningDrops_.back();
  return info;
}

void DropBridge::endDrop(const std::string& id, NativeDropInfo info) {
  std::lock_guard<std::mutex> lk(nativeDropMu_);
  // Drops may finish in any order, so the id is searched for; the stored outcome is that of the
  // drop that finished last, not the one that started last.
  runningDrops_.erase(std::remove(runningDrops_.begin(), runningDrops_.end(), id), runningDrops_.end());
  lastNativeDrop_ = std::move(info);
}

void DropBridge::setNativeDrop(const std::string& text, int count, const std::vector<std::string>& paths) {
  NativeDropInfo info = dropRecord("upload", text, count, paths);
  std::lock_guard<std::mutex> lk(nativeDropMu_);
  lastNativeDrop_ = std::move(info);
}

void DropBridge::setNativeDropEvent(const std::string& text) {
  NativeDropInfo info = dropRecord("diag", text, 0, std::nullopt);
  std::lock_guard<std::mutex> lk(nativeDropMu_);
  lastNativeDrop_ = std::move(info);
}

void DropBridge::addPath(std::string path) {
  std::lock_guard<std::mutex> lk(pendingDropMu_);
  pendingDropPaths_.push_back(std::move(path));
}

void DropBridge::commit() {
  std::vector<std::string> taken;
  {
    std::lock_guard<std::mutex> lk(pendingDropMu_);
    taken.swap(pendingDropPaths_);
  }
  if (taken.empty()) return;
  // The GTK thread never waits for an upload; stop() does, once cancelled.
  uploads_.spawn([this, paths = std::move(taken)](const Context&) { handleNativeDropPaths(paths); });
}

void DropBridge::stop() {
  uploads_.close();
  uploads_.cancel();
  uploads_.join();
}

void DropBridge::handleNativeDropPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept = localDropPaths(paths);
  if (kept.empty()) return;
  if (!client_) {
    setNativeDrop("Sunucu bağlantısı yok", 0, kept);
    return;
  }
  // Without a session every file would only be refused by the server, and
  // the page, showing its login card, would hear of it only after a login.
  if (!client_->HasToken()) {
    setNativeDrop(kDropNeedsLogin, 0, kept);
    return;
  }
  const std::string id = newDropId();
  UploadBoard::Entry entry = board_->track(id);
  {
    std::lock_guard<std::mutex> lk(nativeDropMu_);
    runningDrops_.push_back(id);
  }
  Result<std::vector<UploadResult>> uploaded = client_->UploadLocalPaths(uploads_.context(), kept, "", entry.progress());
  if (uploaded.err) {
    endDrop(id, dropRecord("upload", "Yükleme hatası: " + uploaded.err.text(), 0, kept));
    return;
  }
  int ok = 0;
  std::string text = uploadSummary(uploaded.value(), ok);
  endDrop(id, dropRecord("upload", text, ok, kept));
}

}  // namespace qf
