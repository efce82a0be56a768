#include "client/upload_progress.h"

#include <algorithm>

namespace qf {

void UploadProgress::plan(int files, std::int64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  s_.files += files;
  s_.total += bytes;
}

void UploadProgress::startFile(const std::string& name, std::int64_t size) {
  std::lock_guard<std::mutex> lk(mu_);
  ++s_.fileIndex;
  // A folder may have gained files since it was counted.
  s_.files = std::max(s_.files, s_.fileIndex);
  s_.name = name;
  s_.fileSize = size;
  s_.fileSent = 0;
  s_.total = std::max(s_.total, sentBefore_ + size);
}

void UploadProgress::fileProgress(std::int64_t taken) {
  std::lock_guard<std::mutex> lk(mu_);
  // A file sent again from its start on a fresh connection counts once.
  s_.fileSent = std::clamp<std::int64_t>(taken, 0, s_.fileSize);
  s_.sent = sentBefore_ + s_.fileSent;
}

void UploadProgress::endFile() {
  std::lock_guard<std::mutex> lk(mu_);
  sentBefore_ += s_.fileSent;
  s_.sent = sentBefore_;
}

UploadProgress::Snapshot UploadProgress::snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return s_;
}

}  // namespace qf
