// Replacing a small file so that readers only ever see the old or the new
// contents, never a half-written file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qf {

// Creates the directory and its missing parents with permission 0700;
// directories that exist keep theirs.
Error makeDirectories(const std::string& dir);

// Writes bytes to a temporary file beside path (created 0600, or with the
// permission of the file it replaces), flushes it to disk and renames it over
// path. A symbolic link at path is followed, so the file it names is replaced.
Error replaceFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace qf
