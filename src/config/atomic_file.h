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

// The file a save at path should replace: path itself, or, when path is a
// symbolic link (a dotfiles folder), the file it leads to, so the link stays.
// A link is followed only when it and the file it leads to belong to the
// running user and that file is a regular one: a save through a link to a
// device, a FIFO or a file of someone else's would replace that instead.
// Anything else is refused with a sentence saying why.
Result<std::string> followOwnLink(const std::string& path);

// Writes bytes to a temporary file beside path (created 0600, or with the
// permission of the file it replaces), flushes it to disk and renames it over
// path; a symbolic link at path is replaced, not followed.
Error replaceFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace qf
