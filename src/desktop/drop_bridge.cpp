#include "desktop/drop_bridge.h"

#include <chrono>

#include "base/c_string.h"
#include "base/log.h"
#include "base/strings.h"

namespace qf {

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
  if (failed.empty()) return strformat("%d öğe yüklendi", ok);
  std::string names;
  for (size_t i = 0; i < failed.size(); ++i) names += (i ? ", " : "") + failed[i];
  return strformat("%d öğe yüklendi, %d hata (%s)", ok, static_cast<int>(failed.size()), names.c_str());
}

}  // namespace

DropBridge::DropBridge(std::shared_ptr<Client> client) : client_(std::move(client)) {}

DropBridge::~DropBridge() { stop(); }

NativeDropInfo DropBridge::last() const {
  std::lock_guard<std::mutex> lk(nativeDropMu_);
  return lastNativeDrop_;
}

void DropBridge::setNativeDrop(const std::string& text, int count, const std::vector<std::string>& paths) {
  NativeDropInfo info{"upload", text, count, nowUnixMillis(), paths};
  std::lock_guard<std::mutex> lk(nativeDropMu_);
  lastNativeDrop_ = std::move(info);
}

void DropBridge::setNativeDropEvent(const std::string& text) {
  NativeDropInfo info{"diag", text, 0, nowUnixMillis(), std::nullopt};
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
  std::lock_guard<std::mutex> lk(uploadsMu_);
  if (stopped_) return;
  reapLocked();
  // The GTK thread never waits for an upload; stop() does, once cancelled.
  Upload& upload = uploads_.emplace_back();
  upload.thread = std::thread([this, &upload, paths = std::move(taken)] {
    handleNativeDropPaths(paths);
    std::lock_guard<std::mutex> done(uploadsMu_);
    upload.ended = true;
  });
}

void DropBridge::reapLocked() {
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    it->thread.join();
    it = uploads_.erase(it);
  }
}

void DropBridge::stop() {
  std::list<Upload> running;
  {
    std::lock_guard<std::mutex> lk(uploadsMu_);
    stopped_ = true;
    ctx_.cancel();
    running.swap(uploads_);
  }
  // Joined outside the lock, which each thread takes last.
  for (Upload& upload : running) upload.thread.join();
}

void DropBridge::handleNativeDropPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept = localDropPaths(paths);
  if (kept.empty()) return;
  if (!client_) {
    setNativeDrop("Sunucu bağlantısı yok", 0, kept);
    return;
  }
  Result<std::vector<UploadResult>> uploaded = client_->UploadLocalPaths(ctx_, kept, "");
  if (uploaded.err) {
    setNativeDrop("Yükleme hatası: " + uploaded.err.text(), 0, kept);
    return;
  }
  int ok = 0;
  std::string text = uploadSummary(uploaded.value, ok);
  setNativeDrop(text, ok, kept);
}

}  // namespace qf
