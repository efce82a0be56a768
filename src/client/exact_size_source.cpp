/*
 * Builds a request body over a descriptor, read with pread at a running count that the read and
 * rewind closures share, so the descriptor's own file position is neither used nor moved. The read
 * that completes the announced size also runs the closing checks.
 */
#include "client/exact_size_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qf {

namespace {

ssize_t preadRetrying(int fd, char* buf, size_t len, std::int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, len, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

BodySource exactSizeSource(int fd, std::int64_t size, ExactSizeFailures failures,
                           std::shared_ptr<void> keepAlive) {
  auto sent = std::make_shared<std::int64_t>(0);
  BodySource src;
  src.size = size;
  src.read = [fd, size, failures = std::move(failures), keepAlive = std::move(keepAlive), sent](
                 char* buf, size_t len, std::string& error) -> long long {
    const std::int64_t left = size - *sent;
    if (left <= 0) return 0;
    // Never reads past the announced size: with size 10, 8 sent and len 4, it asks for 2 bytes
    // even if the file has grown.
    const size_t want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(len)));
    const ssize_t n = preadRetrying(fd, buf, want, *sent);
    if (n < 0) {
      error = failures.readFailed(errno);
      return -1;
    }
    // Bytes are still owed here, so end of file means the file is shorter than announced.
    if (n == 0) {
      error = failures.shrank;
      return -1;
    }
    *sent += n;
    if (*sent == size) {
      // Refused before the last byte goes out, so that a server that keeps
      // only whole bodies keeps nothing of it.
      char extra;
      if (!failures.grew.empty() && preadRetrying(fd, &extra, 1, size) > 0) {
        error = failures.grew;
        return -1;
      }
      if (failures.changed) {
        if (std::string why = failures.changed(); !why.empty()) {
          error = std::move(why);
          return -1;
        }
      }
    }
    return n;
  };
  // The next read starts again at offset 0, without any seek.
  src.rewind = [sent] {
    *sent = 0;
    return true;
  };
  return src;
}

}  // namespace qf
