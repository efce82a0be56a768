// What the library calls a fatal error. One it reports with several threads
// is a race of its own that ends where it should; every other one ends the
// process, as the library itself would.
#pragma once

namespace qf::http {

// Called by the library with errno as its failed call left it.
void onLibraryPanic(void* cls, const char* file, unsigned line, const char* reason);

// Puts onLibraryPanic in the library's place; once per process.
void installLibraryPanicHandler();

}  // namespace qf::http
