// Whether a remote folder given by the panel would climb out of the share.
#pragma once

#include <string>
#include <string_view>

namespace qf {

// True when the path, trimmed and cleaned lexically, climbs above its
// starting point ("..", "../x", "docs/../../x"). Empty, blank and absolute
// paths never climb: a leading "/" anchors the path at the share's root.
// A path holding a NUL is unsafe too: a system call, or a server, would see
// another path than the one checked.
bool isUnsafeRemotePath(std::string_view path);

}  // namespace qf
