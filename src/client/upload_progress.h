// How far a series of uploads has got: bytes the server has taken, per file
// and overall. Written by the uploading thread, read by anyone (the panel's
// progress route) at any time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace qf {

class UploadProgress {
 public:
  struct Snapshot {
    int files = 0;      // files planned
    int fileIndex = 0;  // 1-based number of the file being sent; 0 before the first
    std::string name;   // its name
    std::int64_t fileSent = 0, fileSize = 0;
    std::int64_t sent = 0, total = 0;  // over every file
  };

  // Adds files still to come and their bytes.
  void plan(int files, std::int64_t bytes);
  void startFile(const std::string& name, std::int64_t size);
  // Bytes of the current file the server has taken so far.
  void fileProgress(std::int64_t taken);
  // The current file is over, whatever its outcome.
  void endFile();
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  Snapshot s_;
  std::int64_t sentBefore_ = 0;  // taken of the files already over
};

}  // namespace qf
