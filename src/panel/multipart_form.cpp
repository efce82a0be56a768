// The parsed form: its values, its file contents in memory or in private
// temporary files, how a part's content gets there, and the cleanup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errno_text.h"
#include "base/fd_io.h"
#include "client/exact_size_source.h"
#include "panel/multipart.h"

namespace qf {

namespace {

// A write joins the last piece only while the sum stays within this bound: 200 KiB plus 100 KiB
// starts a new piece. A single larger write still becomes one piece of its own.
constexpr size_t kMemoryPieceBytes = 256u << 10;

// Copying is disabled because two copies would close the same descriptor twice; shared use goes
// through a shared_ptr.
struct FdCloser {
  int fd;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
};

// The temporary file is private and written once, so it cannot grow under us.
BodySource spilledSource(std::shared_ptr<FdCloser> file, std::int64_t size) {
  ExactSizeFailures failures;
  failures.readFailed = [](int e) { return "geçici dosya okunamadı: " + errnoText(e); };
  failures.shrank = "geçici dosya kısaldı";
  // Read before the call: argument evaluation order is unspecified, so inside it `file` could
  // already have been moved from.
  const int fd = file->fd;
  return exactSizeSource(fd, size, std::move(failures), std::move(file));
}

// Borrows the pieces by pointer, so the FormFile they belong to must stay alive and in place while
// the source is read.
BodySource memorySource(const std::vector<std::string>* pieces, std::int64_t size) {
  struct Cursor {
    size_t piece = 0, offset = 0;
  };
  auto at = std::make_shared<Cursor>();
  BodySource src;
  src.size = size;
  src.read = [pieces, at](char* buf, size_t len, std::string&) -> long long {
    size_t done = 0;
    // One read may span pieces. With pieces of 5 and 3 bytes and `len` 6, it copies 5 and 1, the
    // next call returns 2, and the one after returns 0 for the end.
    while (done < len && at->piece < pieces->size()) {
      const std::string& p = (*pieces)[at->piece];
      size_t n = std::min(len - done, p.size() - at->offset);
      std::memcpy(buf + done, p.data() + at->offset, n);
      done += n;
      at->offset += n;
      if (at->offset == p.size()) {
        ++at->piece;
        at->offset = 0;
      }
    }
    return static_cast<long long>(done);
  };
  src.rewind = [at] {
    *at = Cursor{};
    return true;
  };
  return src;
}

Error writeToSpill(int fd, std::string_view data) {
  if (const int e = writeAll(fd, data)) return Error("geçici dosyaya yazılamadı: " + errnoText(e));
  return Error();
}

}  // namespace

// The files go first, since rmdir removes only an empty folder.
SpillFolder::~SpillFolder() {
  for (const auto& f : files_) ::unlink(f.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

Result<SpillFolder::NewFile> SpillFolder::createFile() {
  // The folder is made on the first spill, so a form that fits in memory leaves nothing on disk.
  if (dir_.empty()) {
    std::string tmpl = root_ + "/quillfen-upload-XXXXXX";
    // mkdtemp makes the folder 0700: nobody else can list or open what lands in it.
    if (!::mkdtemp(tmpl.data())) return Error("geçici klasör oluşturulamadı: " + errnoText(errno));
    dir_ = tmpl;
  }
  // Names are running numbers ("1", "2"), so the name the client sent has no part in the path.
  std::string path = dir_ + "/" + std::to_string(files_.size() + 1);
  // O_EXCL fails on an existing name instead of opening it, and O_CLOEXEC keeps the descriptor out
  // of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error("geçici dosya oluşturulamadı: " + errnoText(errno));
  // Recorded before returning, so the destructor removes the file even if a later write fails. The
  // caller takes over the descriptor.
  files_.push_back(path);
  return NewFile{fd, std::move(path)};
}

Result<BodySource> FormFile::open() const {
  if (!spilled()) return memorySource(&memory_, size_);
  int fd = ::open(spillPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("geçici dosya açılamadı: " + errnoText(errno));
  return spilledSource(std::make_shared<FdCloser>(fd), size_);
}

FormFileWriter::FormFileWriter(std::string field, std::string fileName, SpillFolder& spill, size_t& memoryLeft)
    : spill_(spill), memoryLeft_(memoryLeft) {
  file_.field_ = std::move(field);
  file_.fileName_ = std::move(fileName);
}

FormFileWriter::~FormFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Once a descriptor is open, all further data goes to the file. With 100 bytes left, a write of 60
// stays in memory; a following 50 exceeds the remaining 40, so moveToFile writes the 60 out,
// restores the budget to 100, and the 50 follows into the file.
Error FormFileWriter::write(std::string_view data) {
  if (fd_ < 0) {
    if (data.size() <= memoryLeft_) {
      keepInMemory(data);
      return Error();
    }
    if (Error e = moveToFile()) return e;
  }
  if (Error e = writeToSpill(fd_, data)) return e;
  file_.size_ += static_cast<std::int64_t>(data.size());
  return Error();
}

Error FormFileWriter::storeInFile() { return fd_ >= 0 ? Error() : moveToFile(); }

Error FormFileWriter::finish(FormFile& out) {
  if (fd_ >= 0) {
    // The result matters because some file systems report a failed write only at close. The
    // descriptor is reset before the check, so the destructor does not close it again.
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error("geçici dosyaya yazılamadı: " + errnoText(errno));
  }
  // Appending may have left the last piece with more capacity than content.
  if (!file_.memory_.empty()) file_.memory_.back().shrink_to_fit();
  out = std::move(file_);
  return Error();
}

void FormFileWriter::keepInMemory(std::string_view data) {
  auto& pieces = file_.memory_;
  // Pieces of bounded size: no reallocation ever copies a large buffer, and
  // a body that trickles in byte by byte does not become a list of bytes.
  if (!pieces.empty() && pieces.back().size() + data.size() <= kMemoryPieceBytes)
    pieces.back().append(data);
  else
    pieces.emplace_back(data);
  // Cannot wrap below zero: write() has compared the size with the budget.
  memoryLeft_ -= data.size();
  file_.size_ += static_cast<std::int64_t>(data.size());
}

Error FormFileWriter::moveToFile() {
  Result<SpillFolder::NewFile> created = spill_.createFile();
  if (created.err) return created.err;
  // Stored at once, so the destructor closes it if copying the pieces fails.
  fd_ = created.value().fd;
  file_.spillPath_ = std::move(created.value().path);
  for (const auto& piece : file_.memory_)
    if (Error e = writeToSpill(fd_, piece)) return e;
  // At this point the size counts just the bytes held in memory, so it is the amount to give back.
  // It stays unchanged, as the same bytes are now in the file.
  memoryLeft_ += static_cast<size_t>(file_.size_);
  // Swapping with an empty vector releases the storage, which clear() would keep.
  std::vector<std::string>().swap(file_.memory_);
  return Error();
}

MultipartForm::MultipartForm(std::string tempRoot) : spill_(std::move(tempRoot)) {}

MultipartForm::~MultipartForm() = default;

const std::string* MultipartForm::firstValue(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return &v;
  return nullptr;
}

// Keeps the order of the form. The pointers lead into `files` and last only as long as its
// elements stay in place.
std::vector<const FormFile*> MultipartForm::filesNamed(std::string_view field) const {
  std::vector<const FormFile*> out;
  for (const auto& f : files)
    if (f.field() == field) out.push_back(&f);
  return out;
}

size_t MultipartForm::memoryBytes() const {
  size_t n = 0;
  for (const auto& f : files)
    if (!f.spilled()) n += static_cast<size_t>(f.size());
  return n;
}

std::string defaultTempRoot() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the upload folder would be created directly under
  // "/".
  return dir && *dir ? dir : "/tmp";
}

}  // namespace qf
