#include "http/library_panic.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qf::http {
namespace {

constexpr char kListenerGone[] = "Failed to remove listen FD from epoll set.\n";

// Only the library's race over a listener that is already out of an epoll
// set is let through; every other fatal error still ends the process.
TEST(LibraryPanic, OnlyTheListenerAlreadyRemovedIsSurvived) {
  errno = ENOENT;
  onLibraryPanic(nullptr, "daemon.c", 5531, kListenerGone);
  EXPECT_DEATH(
      {
        errno = EBADF;
        onLibraryPanic(nullptr, "daemon.c", 5531, kListenerGone);
      },
      "Fatal error in GNU libmicrohttpd daemon.c:5531: Failed to remove listen FD");
  EXPECT_DEATH(
      {
        errno = ENOENT;
        onLibraryPanic(nullptr, "connection.c", 100, "Failed to remove FD from epoll set.\n");
      },
      "connection.c:100");
}

}  // namespace
}  // namespace qf::http
