// Lexical cleaning of slash-separated paths: the same rules serve the panel's
// request paths and the folders a user names inside the server's share.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// Repeated "/" collapsed, "." dropped, ".." removing the element before it
// (and dropped right after a leading "/"), no trailing "/"; "." when nothing
// is left. A relative path keeps the leading ".." that nothing absorbs.
std::string cleanSlashPath(std::string_view path);

}  // namespace qf
