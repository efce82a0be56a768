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
// Looser than the client's refusal of every "." or ".." segment, because it
// judges where a path leads, not how it is spelled: it also vets the local
// paths of an upload-local request, where "a/./b" is an ordinary path, and a
// target folder that stays inside the share is accepted here and its files
// are then refused one by one by the client, which is the answer callers get.
bool isUnsafeRemotePath(std::string_view path);

}  // namespace qf
