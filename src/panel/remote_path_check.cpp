/*
 * Refuses a NUL first, then looks for a leading ".." that cleaning left: "docs/../../x" becomes
 * "../x", while "..a" passes.
 */
#include "panel/remote_path_check.h"

#include "base/c_string.h"
#include "base/slash_path.h"
#include "base/strings.h"

namespace qf {

bool isUnsafeRemotePath(std::string_view path) {
  if (holdsNul(path)) return true;
  std::string trimmed = trimSpace(path);
  if (trimmed.empty()) return false;
  std::string clean = cleanSlashPath(trimmed);
  return clean == ".." || startsWith(clean, "../");
}

}  // namespace qf
