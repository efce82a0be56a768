/*
 * Prints the failure's own text to stderr by length, so an embedded NUL cannot cut it, then
 * aborts.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace qf {

void abortOnFailedRead(const Error& err) {
  static const char kWhat[] = "the value of a failed result was read; the failure was: ";
  std::fwrite(kWhat, 1, sizeof kWhat - 1, stderr);
  std::fwrite(err.text().data(), 1, err.text().size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qf
