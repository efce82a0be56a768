// Progress of the uploads the panel runs, for the page to show while the
// panel puts the files to the server. The page names its upload with the
// header "X-Upload-Id"; "/api/upload-progress?id=..." then tells how far
// that upload has got. Nothing runs between requests: an upload's entry
// exists exactly while its request does. One board per panel, shared by its
// upload endpoints and the desktop's drops (PanelConfig).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/upload_progress.h"
#include "http/server.h"

namespace qf {

class UploadBoard {
 public:
  // The entry of one running upload, removed when this goes.
  class Entry {
   public:
    Entry(UploadBoard* board, std::string id, std::shared_ptr<UploadProgress> progress);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // Where the upload reports; null when the request named no usable id.
    UploadProgress* progress() const { return progress_.get(); }

   private:
    UploadBoard* board_;
    std::string id_;
    std::shared_ptr<UploadProgress> progress_;
  };

  // Registers the upload of a request by its "X-Upload-Id" (1 to 64 letters,
  // digits, "-" and "_"); any other id, or none, registers nothing.
  Entry track(const http::Request& req);
  // Registers an upload the panel did not receive as a request (a drop onto
  // the popup) under an id the same rules allow.
  Entry track(std::string id);
  std::shared_ptr<UploadProgress> find(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<UploadProgress>, std::less<>> running_;
};

// "/api/upload-progress?id=...", GET: {"running": false} for no such upload;
// else "running" true, "files", "fileIndex" (1-based), "name", "fileSent",
// "fileSize", and "sent" and "total" over all files, in bytes the server took.
void handleUploadProgress(const UploadBoard& uploads, http::Request& req, http::ResponseWriter& w);

}  // namespace qf
