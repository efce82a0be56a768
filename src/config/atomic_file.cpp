/*
 * Replaces a file so that a reader finds either the old content or the new, never a part: the
 * bytes go to a temporary file, which is synced and then renamed over the target. Renaming onto a
 * symbolic link would replace the link itself, so followOwnLink() first turns such a path into the
 * file behind it.
 */
#include "config/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fd_io.h"

namespace qf {

namespace {

Error osError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::generic_category().message(err));
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the rename itself durable; a failure here leaves the new file in
// place, so it is not reported.
void syncDirectory(const std::string& dir) {
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

Error makeDirectories(const std::string& dir) {
  // Walk up to the first ancestor that exists, then create downwards.
  std::vector<std::string> missing;
  // With only /a present, /a/b/c collects "/a/b/c" and "/a/b", and the reverse loop creates /a/b
  // first. The root is its own parent, hence the break.
  for (std::filesystem::path d = dir; !d.empty() && !isDirectory(d); d = d.parent_path()) {
    missing.push_back(d.string());
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0700) != 0) {
      const int err = errno;
      if (isDirectory(*it)) continue;  // created meanwhile by someone else
      return osError("mkdir", *it, err);
    }
  }
  return {};
}

Result<std::string> followOwnLink(const std::string& path) {
  struct stat link;
  // A path that does not exist yet also comes back unchanged, so a first write can create it.
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {path, Error()};
  auto refuse = [&](const std::string& why) {
    return Result<std::string>{"", Error("ayar dosyası " + path + " bir sembolik bağ; " + why + ", dosyaya dokunulmadı")};
  };
  const uid_t me = geteuid();
  // A link someone else put in our place could point anywhere we may write.
  if (link.st_uid != me) return refuse("bağ başka bir kullanıcıya ait");
  char resolved[PATH_MAX];
  struct stat target;
  if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &target) != 0)
    return refuse("hedefi bulunamadı");
  if (!S_ISREG(target.st_mode)) return refuse(std::string("hedefi ") + resolved + " sıradan bir dosya değil");
  if (target.st_uid != me) return refuse(std::string("hedefi ") + resolved + " başka bir kullanıcıya ait");
  return {resolved, Error()};
}

Error replaceFileAtomically(const std::string& path, std::string_view bytes) {
  const std::filesystem::path target = path;
  const std::string dir = target.parent_path().string();
  // The temporary file sits beside the target because rename() cannot cross file systems.
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp: O_EXCL, permission 0600, random name.
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return osError("open", tmp, errno);

  auto fail = [&](Error err) {
    close(fd);
    unlink(tmp.c_str());
    return err;
  };
  struct stat existing;
  // An existing file passes its permission bits on before any content is written; a new one keeps
  // 0600.
  if (stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      fchmod(fd, existing.st_mode & 07777) != 0) {
    return fail(osError("chmod", tmp, errno));
  }
  if (const int e = writeAll(fd, bytes)) return fail(osError("write", tmp, e));
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  if (fsync(fd) != 0) return fail(osError("sync", tmp, errno));
  // Not through fail(), which would close the descriptor a second time. errno is saved because
  // unlink() may change it.
  if (close(fd) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return osError("close", tmp, err);
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return osError("rename", target, err);
  }
  syncDirectory(dir);
  return {};
}

}  // namespace qf
