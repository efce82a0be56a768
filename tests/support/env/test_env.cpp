// Every test binary finds the source tree and the built program through these
// variables; the build fills them in unless the caller already set them.
#include <cstdlib>

namespace {
struct TestEnvironment {
  TestEnvironment() {
    setenv("QF_SOURCE_DIR", QF_SOURCE_DIR_DEFAULT, 0);
    setenv("QF_BINARY", QF_BINARY_DEFAULT, 0);
  }
} testEnvironment;
}  // namespace
