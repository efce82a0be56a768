// A multipart/form-data body read as it streams in: text fields kept as
// values, file contents kept in memory up to a budget per form and spilled
// into temporary files beyond it, so a large upload never sits in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/client.h"

namespace qf {

struct MultipartLimits {
  size_t maxMemoryFileBytes = 32u << 20;  // file content kept in memory, all parts together
  size_t maxTextBytes = 10u << 20;        // text fields, all together
  size_t maxPartHeaderBytes = 16u << 10;  // the header block of one part
  size_t maxParts = 10000;
};

// A private folder (mode 0700) for one form's spilled contents, made on first
// use under a root folder; it and every file in it are removed when it is
// destroyed.
class SpillFolder {
 public:
  explicit SpillFolder(std::string root) : root_(std::move(root)) {}
  ~SpillFolder();
  SpillFolder(const SpillFolder&) = delete;
  SpillFolder& operator=(const SpillFolder&) = delete;

  // A new empty file (mode 0600) open for writing, and its path.
  struct NewFile {
    int fd = -1;
    std::string path;
  };
  Result<NewFile> createFile();
  const std::string& path() const { return dir_; }  // "" until the first file

 private:
  std::string root_, dir_;
  std::vector<std::string> files_;
};

class FormFile {
 public:
  const std::string& field() const { return field_; }
  // The file name as the part declared it, folders included.
  const std::string& fileName() const { return fileName_; }
  std::int64_t size() const { return size_; }
  bool spilled() const { return !spillPath_.empty(); }

  // A source that reads the content from its start, announcing its size.
  Result<BodySource> open() const;

 private:
  friend class FormFileWriter;
  std::string field_, fileName_;
  std::int64_t size_ = 0;
  std::vector<std::string> memory_;  // the content in pieces, unless
  std::string spillPath_;            // it lives in this temporary file
};

// Builds one file part: in memory while the form's budget lasts, else the
// whole part moves into a temporary file and its memory goes back to the budget.
class FormFileWriter {
 public:
  FormFileWriter(std::string field, std::string fileName, SpillFolder& spill, size_t& memoryLeft);
  ~FormFileWriter();
  FormFileWriter(const FormFileWriter&) = delete;
  FormFileWriter& operator=(const FormFileWriter&) = delete;

  // Every byte goes to a temporary file from now on.
  Error storeInFile();
  Error write(std::string_view data);
  // Hands the finished part over; an error when its file could not be completed.
  Error finish(FormFile& out);

 private:
  void keepInMemory(std::string_view data);
  Error moveToFile();

  FormFile file_;
  SpillFolder& spill_;
  size_t& memoryLeft_;
  int fd_ = -1;
};

class MultipartForm {
 public:
  explicit MultipartForm(std::string tempRoot);
  ~MultipartForm();
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  std::vector<std::pair<std::string, std::string>> values;  // text fields in form order
  std::vector<FormFile> files;                              // file parts in form order

  // The first text field of that name, or nullptr.
  const std::string* firstValue(std::string_view name) const;
  std::vector<const FormFile*> filesNamed(std::string_view field) const;

  // File content held in memory right now (bytes).
  size_t memoryBytes() const;
  // The private folder of the spilled contents ("" while nothing spilled).
  const std::string& spillPath() const { return spill_.path(); }
  SpillFolder& spill() { return spill_; }

 private:
  SpillFolder spill_;
};

// Reads the body up to its closing boundary into `form`. `read` delivers the
// raw body: up to len bytes, 0 at its end, -1 on failure. `bodyLength` is
// the length the request announced (-1: unknown); with it, a file part goes
// to a temporary file from its first byte when the rest of the body would
// not fit in the memory budget left, rather than being copied there out of
// memory once it has outgrown the budget. On error the form keeps what was
// read so far; its temporary files still go with it.
Error readMultipartForm(std::string_view contentType, const std::function<long long(char*, size_t)>& read,
                        const MultipartLimits& limits, MultipartForm& form, long long bodyLength = -1);

// The boundary of a "multipart/form-data" content type, or an error saying
// why there is none.
Error multipartBoundary(std::string_view contentType, std::string& boundary);

// Where temporary folders go: $TMPDIR, else /tmp.
std::string defaultTempRoot();

}  // namespace qf
