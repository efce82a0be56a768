// The parsed form: its values, its file contents in memory or in private
// temporary files, and the cleanup of those files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "panel/multipart.h"

namespace qf {

namespace {

std::string errnoText(int e) {
  std::string msg = std::strerror(e);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

struct FdCloser {
  int fd;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
};

// Exactly `size` bytes of a temporary file; anything else is an error, so the
// announced length always matches what is sent.
BodySource spilledSource(std::shared_ptr<FdCloser> file, std::int64_t size) {
  auto sent = std::make_shared<std::int64_t>(0);
  BodySource src;
  src.size = size;
  src.read = [file, size, sent](char* buf, size_t len, std::string& error) -> long long {
    std::int64_t left = size - *sent;
    if (left <= 0) return 0;
    size_t want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(len)));
    ssize_t n;
    do {
      n = ::pread(file->fd, buf, want, *sent);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      error = n < 0 ? "geçici dosya okunamadı: " + errnoText(errno) : "geçici dosya kısaldı";
      return -1;
    }
    *sent += n;
    return n;
  };
  return src;
}

BodySource memorySource(const std::vector<std::string>* pieces, std::int64_t size) {
  struct Cursor {
    size_t piece = 0, offset = 0;
  };
  auto at = std::make_shared<Cursor>();
  BodySource src;
  src.size = size;
  src.read = [pieces, at](char* buf, size_t len, std::string&) -> long long {
    size_t done = 0;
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
  return src;
}

}  // namespace

SpillFolder::~SpillFolder() {
  for (const auto& f : files_) ::unlink(f.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

int SpillFolder::createFile(std::string& path, Error& err) {
  if (dir_.empty()) {
    std::string tmpl = root_ + "/quillfen-upload-XXXXXX";
    // mkdtemp makes the folder 0700: nobody else can list or open what lands in it.
    if (!::mkdtemp(tmpl.data())) {
      err = Error("geçici klasör oluşturulamadı: " + errnoText(errno), 0, errno);
      return -1;
    }
    dir_ = tmpl;
  }
  path = dir_ + "/" + std::to_string(files_.size() + 1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = Error("geçici dosya oluşturulamadı: " + errnoText(errno), 0, errno);
    return -1;
  }
  files_.push_back(path);
  return fd;
}

bool FormFile::open(BodySource& out, Error& err) const {
  err = Error();
  if (!spilled()) {
    out = memorySource(&memory_, size_);
    return true;
  }
  int fd = ::open(spillPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = Error("geçici dosya açılamadı: " + errnoText(errno), 0, errno);
    return false;
  }
  out = spilledSource(std::make_shared<FdCloser>(fd), size_);
  return true;
}

MultipartForm::MultipartForm(std::string tempRoot) : spill_(std::move(tempRoot)) {}

MultipartForm::~MultipartForm() = default;

const std::string* MultipartForm::firstValue(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return &v;
  return nullptr;
}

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
  return dir && *dir ? dir : "/tmp";
}

}  // namespace qf
