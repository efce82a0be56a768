#include "http/library_panic.h"

#include <microhttpd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qf::http {

void onLibraryPanic(void*, const char* file, unsigned line, const char* reason) {
  const int err = errno;
  // libmicrohttpd 0.9.75 with several threads: quiescing the daemon and a
  // thread of its own, busy at that moment, may both take the listener out
  // of that thread's epoll set, and whichever comes second finds it gone
  // (ENOENT) and calls that fatal. The listener is out either way, which is
  // what both wanted, and the library goes on from there.
  if (err == ENOENT && reason && std::strstr(reason, "remove listen FD from epoll set")) return;
  std::fprintf(stderr, "Fatal error in GNU libmicrohttpd %s:%u: %s\n", file ? file : "?", line,
               reason ? reason : "");
  std::abort();
}

void installLibraryPanicHandler() {
  static std::once_flag once;
  std::call_once(once, [] { MHD_set_panic_func(&onLibraryPanic, nullptr); });
}

}  // namespace qf::http
