/*
 * Keeps a mutex-guarded map from upload id to shared progress and answers the page's polls from
 * it. track() adds an entry, the returned Entry's destructor takes it out, and find() gives a poll
 * its own shared_ptr, so a snapshot stays possible even when the upload ends meanwhile.
 */
#include "panel/upload_endpoints_progress.h"

#include <nlohmann/json.hpp>

#include "panel/json_writer.h"

namespace qf {

namespace {

bool usableId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

UploadBoard::Entry::Entry(UploadBoard* board, std::string id, std::shared_ptr<UploadProgress> progress)
    : board_(board), id_(std::move(id)), progress_(std::move(progress)) {}

UploadBoard::Entry::~Entry() {
  // Null means track() refused the id and put nothing in the map, so there is nothing to remove.
  if (!progress_) return;
  std::lock_guard<std::mutex> lk(board_->mu_);
  // A later upload under the same id keeps its own entry.
  auto it = board_->running_.find(id_);
  if (it != board_->running_.end() && it->second == progress_) board_->running_.erase(it);
}

UploadBoard::Entry UploadBoard::track(const http::Request& req) { return track(req.header("X-Upload-Id")); }

UploadBoard::Entry UploadBoard::track(std::string id) {
  if (!usableId(id)) return Entry(this, "", nullptr);
  auto progress = std::make_shared<UploadProgress>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A running upload with the same id is replaced here, not refused; its Entry still holds the
    // old progress object, so it can go on reporting there unseen.
    running_[id] = progress;
  }
  return Entry(this, std::move(id), std::move(progress));
}

std::shared_ptr<UploadProgress> UploadBoard::find(std::string_view id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second;
}

void handleUploadProgress(const UploadBoard& uploads, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    writeJSON(w, 405, nlohmann::json{{"error", "GET bekleniyor"}});
    return;
  }
  std::shared_ptr<UploadProgress> progress = uploads.find(req.queryParam("id"));
  // An unknown id is an ordinary answer, not a 404: a poll may come before track() or after the
  // Entry has gone.
  if (!progress) {
    writeJSON(w, 200, nlohmann::json{{"running", false}});
    return;
  }
  UploadProgress::Snapshot s = progress->snapshot();
  // Keys in ascending byte order, as every assembled panel object.
  writeJSON(w, 200,
            nlohmann::json{{"fileIndex", s.fileIndex},
                           {"fileSent", s.fileSent},
                           {"fileSize", s.fileSize},
                           {"files", s.files},
                           {"name", s.name},
                           {"running", true},
                           {"sent", s.sent},
                           {"total", s.total}});
}

}  // namespace qf
