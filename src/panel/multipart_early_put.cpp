/*
 * Puts one form part to the server on a second thread while the form's reader is still storing
 * that part on disk. begins() decides whether to bet on a part, storedIn() and stored() pass its
 * path and growing size to a GrowingFileReader, and start() launches a put that pulls its body
 * through read(). ended() settles the bet by releasing the last byte or failing the reader, and
 * finish() reports the outcome. The threads meet in the reader's mutex-guarded counters, while the
 * put's status and error are looked at only after join().
 */
#include "panel/multipart_early_put.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "panel/remote_path_check.h"
#include "panel/upload_endpoints.h"

namespace qf {

namespace {

// Small pieces cost a system call each on both ends of the put, so the
// reader waits for a piece of this size while more is on its way.
constexpr std::int64_t kFullPiece = 256 << 10;

}  // namespace

GrowingFileReader::GrowingFileReader(std::int64_t announced, std::chrono::milliseconds stall)
    : announced_(announced), stall_(stall) {}

GrowingFileReader::~GrowingFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Sets fd_ without the mutex, so it has to run before the reading thread exists; storedIn() comes
// before the stored() call that starts the put.
bool GrowingFileReader::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fail("geçici dosya açılamadı: " + std::string(std::strerror(errno)));
  return fd_ >= 0;
}

void GrowingFileReader::grew(std::int64_t stored) {
  std::lock_guard lock(mu_);
  stored_ = stored;
  if (stored_ > announced_ && failure_.empty()) failure_ = "parça beklenenden uzun";
  cv_.notify_all();
}

void GrowingFileReader::confirm() {
  std::lock_guard lock(mu_);
  confirmed_ = true;
  cv_.notify_all();
}

// The first reason stays, so the put's own closing call cannot hide an earlier cause. read() tests
// it before anything else, so even a confirmed file stops here.
void GrowingFileReader::fail(const std::string& why) {
  std::lock_guard lock(mu_);
  if (failure_.empty()) failure_ = why;
  cv_.notify_all();
}

bool GrowingFileReader::failed() const {
  std::lock_guard lock(mu_);
  return !failure_.empty();
}

// Needs mu_ held. With 100 bytes announced and stored and 64 delivered, 35 are readable before
// confirm() and 36 after it.
std::int64_t GrowingFileReader::readableLocked() const {
  std::int64_t upTo = confirmed_ ? stored_ : std::min(stored_, announced_ - 1);
  return std::max<std::int64_t>(upTo - delivered_, 0);
}

long long GrowingFileReader::read(char* buf, size_t len, std::string& error) {
  std::unique_lock lock(mu_);
  // One deadline for the whole call: grew() wakes the wait but does not extend it.
  auto giveUpAt = std::chrono::steady_clock::now() + stall_;
  for (;;) {
    if (!failure_.empty()) {
      error = failure_;
      return -1;
    }
    if (confirmed_ && delivered_ >= announced_) return 0;
    std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(len), kFullPiece);
    std::int64_t readable = readableLocked();
    // With a 1 MiB buffer, 100000 readable bytes keep waiting while 300000 are returned at once.
    // After confirm() no more will come, so a short rest goes out too.
    if (readable > 0 && (readable >= want || confirmed_)) {
      size_t n = static_cast<size_t>(std::min<std::int64_t>(readable, static_cast<std::int64_t>(len)));
      std::int64_t at = delivered_;
      // The disk read runs unlocked so that grew() and fail() need not wait for it; delivered_
      // cannot move meanwhile, as only this reader changes it.
      lock.unlock();
      // Below the stored length: written already, so the read sees it whole.
      ssize_t got;
      do {
        got = ::pread(fd_, buf, n, at);
      } while (got < 0 && errno == EINTR);
      lock.lock();
      if (got <= 0) {
        // Set directly because fail() would lock mu_ again; the next turn of the loop returns it.
        failure_ = got < 0 ? "geçici dosya okunamadı: " + std::string(std::strerror(errno)) : "geçici dosya kısaldı";
        continue;
      }
      delivered_ += got;
      return got;
    }
    if (cv_.wait_until(lock, giveUpAt) == std::cv_status::timeout && failure_.empty() && !confirmed_ &&
        readableLocked() < std::min<std::int64_t>(static_cast<std::int64_t>(len), kFullPiece)) {
      error = "form içeriği gelmez oldu";
      return -1;
    }
  }
}

std::int64_t GrowingFileReader::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

EarlyPartPut::EarlyPartPut(Client& client, const Context& ctx, const MultipartForm& form,
                           std::optional<std::string> queryPath, long long bodyLength, std::string boundary,
                           EarlyPutSettings settings)
    : client_(client),
      ctx_(ctx.withCancel()),
      form_(form),
      queryPath_(std::move(queryPath)),
      bodyLength_(bodyLength),
      boundary_(std::move(boundary)),
      settings_(settings) {}

EarlyPartPut::~EarlyPartPut() { abort(); }

std::optional<std::string> EarlyPartPut::settledTarget() const {
  std::string target = formUploadTarget(queryPath_, form_);
  if (isUnsafeRemotePath(target)) return std::nullopt;  // the form will be refused
  return target;
}

bool EarlyPartPut::begins(const std::string& field, const std::string& fileName, std::int64_t offset) {
  // Must precede the reset of file_, which a running put still reads from.
  join();  // a bet on an earlier part is lost by now
  betting_ = false;
  held_ = false;
  file_.reset();
  if (bodyLength_ < 0) return false;
  // Were this the last part: "file" parts win over "files" ones, and an
  // earlier part of the chosen kind would have to go first.
  bool earlierFile = false, earlierFiles = false;
  for (const auto& f : form_.files) {
    earlierFile |= f.field() == "file";
    earlierFiles |= f.field() == "files";
  }
  bool onlyOne = field == "file" ? !earlierFile : field == "files" && !earlierFile && !earlierFiles;
  if (!onlyOne) return false;
  std::optional<std::string> target = settledTarget();
  std::string name = formFileName(fileName);
  if (!target || !isSendableFileName(name)) return false;
  // With a body of 20000000 bytes, content starting at 300 and a closing delimiter of 40, the bet
  // is on 19999660 bytes.
  std::int64_t announced = bodyLength_ - offset - static_cast<std::int64_t>(closingDelimiterBytes(boundary_));
  if (announced < std::max<std::int64_t>(settings_.startAfterBytes, 1)) return false;
  betting_ = true;
  // The part is not in the list yet, so the current count is the index it will get.
  index_ = form_.files.size();
  remote_ = joinRemotePath({*target, name});
  announced_ = announced;
  file_.emplace(announced, settings_.stall);
  return true;
}

void EarlyPartPut::storedIn(const std::string& path) {
  if (betting_ && !file_->open(path)) betting_ = false;
}

void EarlyPartPut::stored(std::int64_t size) {
  if (!betting_) return;
  file_->grew(size);
  if (file_->failed()) {
    // Longer than the bet, or the put has already given up: it cannot hold.
    betting_ = false;
    join();
    return;
  }
  if (!thread_.joinable() && size >= settings_.startAfterBytes) start();
}

void EarlyPartPut::ended(std::int64_t size, bool closing) {
  if (!betting_) return;
  betting_ = false;
  // A matching size alone is not enough: another part may follow, or no put may be running to take
  // the last byte.
  if (closing && size == announced_ && thread_.joinable()) {
    held_ = true;
    file_->confirm();
    return;
  }
  file_->fail("parça beklenenden kısa");
  join();
}

void EarlyPartPut::abort() {
  // Wakes a read() waiting for content, so that the join below does not sit out the stall time.
  if (file_) file_->fail("form tamamlanmadı");
  ctx_.cancel();
  join();
  held_ = false;
}

std::optional<EarlyPartPut::Outcome> EarlyPartPut::finish() {
  join();
  // A server may answer before taking the whole body, so an answer counts only when every
  // announced byte was delivered.
  if (!held_ || putErr_ || !file_ || file_->delivered() != announced_) return std::nullopt;
  return Outcome{index_, status_};
}

void EarlyPartPut::start() {
  thread_ = std::thread([this, announced = announced_] {
    BodySource body;
    body.size = announced;
    body.read = [this](char* buf, size_t len, std::string& error) { return file_->read(buf, len, error); };
    Error err;
    long status = client_.PutFile(ctx_, remote_, body, err);
    // Whatever ended the put, the reader takes no more.
    file_->fail("aktarım bitti");
    status_ = status;
    putErr_ = err;
  });
}

void EarlyPartPut::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace qf
