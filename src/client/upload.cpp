// Files and folders sent to the server's share, one PUT per file, streamed
// from disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "base/c_string.h"
#include "base/errno_text.h"
#include "base/log.h"
#include "base/percent_encoding.h"
#include "base/strings.h"
#include "client/client.h"
#include "client/connection_pool.h"
#include "client/exact_size_source.h"
#include "client/file_identity.h"
#include "client/upload_progress.h"

namespace qf {

namespace {

// The system's own wording, as "stat /x: no such file or directory".
std::string sysError(const char* op, const std::string& path, int e) {
  return std::string(op) + " " + path + ": " + errnoText(e);
}

std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string changedText(const std::string& path) { return "dosya yüklenirken değişti: " + path; }

// Whether the open file, and what its path names now, are still the file
// examined before sending. A rewrite in place that keeps the size slips
// past the length checks; its times do not.
bool stillTheSame(int fd, const std::string& path, const FileIdentity& examined) {
  return identityOf(fd) == examined && identityOf(path) == examined;
}

// A file that shrinks, grows or changes while it is sent fails, the last
// bytes held back where that can still be seen before they go out.
BodySource fileSource(int fd, const FileIdentity& examined, const std::string& path) {
  ExactSizeFailures failures;
  failures.readFailed = [path](int e) { return sysError("read", path, e); };
  failures.shrank = "dosya gönderilirken küçüldü: " + path;
  failures.grew = "dosya gönderilirken büyüdü: " + path;
  failures.changed = [fd, path, examined] { return stillTheSame(fd, path, examined) ? "" : changedText(path); };
  return exactSizeSource(fd, examined.size, std::move(failures));
}

}  // namespace

Result<long> Client::PutFile(const Context& ctx, const std::string& remotePath, BodySource body) {
  Result<long> out;
  std::string path = remotePath;
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (!isSendableRemotePath(path)) {
    out.err = Error("güvensiz uzak yol: " + path);
    return out;
  }
  SessionSnapshot session = Snapshot();
  const std::string& base = session.baseURL;
  TransferRequest req;
  req.method = "PUT";
  req.url = base + "/" + percentEncode(path, UrlPart::filePath);
  req.headers = session.authHeaders();
  // The server takes the bytes as they are: no content type.
  req.headers.push_back("Content-Type:");
  req.source = &body;
  // A large file on a slow link may take hours; only one that stops moving fails.
  req.bounded = false;
  req.stallLimited = true;
  req.statusDecides = true;
  req.replyLimit = kDiscardedReplyLimit;
  Result<HttpResponse> resp = pool_->perform(ctx, req, nullptr);
  if (resp.err) return friendlyNetworkError(resp.err, base);
  return resp.value().status;
}

namespace {

// Deeper folders than this are not gone into: a tree made to nest without
// end (or a loop a file system builds) must not hold an upload forever.
constexpr int kMaxFolderDepth = 128;

struct WalkEntry {
  std::string full, name, rel;  // local path, own name, path below the walked folder
  std::int64_t size = 0;
  bool tooDeep = false;  // a folder past kMaxFolderDepth, left unvisited
};

// Visits the regular files below dir (and links to them) depth first, the
// entries of each folder in the byte order of their names, without
// following links to folders; unreadable folders are skipped. Iterative, so
// no tree can exhaust the stack. Returns the context's error when it ended.
Error walkFolder(const Context& ctx, const std::string& root, const std::function<void(const WalkEntry&)>& visit) {
  struct Frame {
    std::string dir, rel;
    int depth = 0;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&stack](const std::string& dir, const std::string& rel, int depth) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;  // unreadable: its contents are skipped
    Frame f{dir, rel, depth, {}, 0};
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") f.names.push_back(n);
    }
    ::closedir(d);
    std::sort(f.names.begin(), f.names.end());
    stack.push_back(std::move(f));
  };
  if (ctx.done()) return ctx.err();
  enter(root, "", 0);
  while (!stack.empty()) {
    if (ctx.done()) return ctx.err();
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string n = f.names[f.next++];
    const std::string full = f.dir + "/" + n;
    const std::string rel = f.rel.empty() ? n : f.rel + "/" + n;
    const int depth = f.depth + 1;
    struct stat lst;
    if (::lstat(full.c_str(), &lst) != 0) continue;
    if (S_ISDIR(lst.st_mode)) {
      if (depth > kMaxFolderDepth)
        visit(WalkEntry{full, n, rel, 0, true});
      else
        enter(full, rel, depth);  // f is not used past this point
      continue;
    }
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode) && ::stat(full.c_str(), &st) != 0) continue;  // dangling link
    // Pipes, sockets and devices could block or never end: never opened.
    if (!S_ISREG(st.st_mode)) continue;
    visit(WalkEntry{full, n, rel, st.st_size, false});
  }
  return Error();
}

struct Uploader {
  Client& client;
  const Context& ctx;
  std::vector<UploadResult>& results;
  UploadProgress* progress;

  // `size` is the one the file had when it was planned; what is sent, and
  // compared once it is sent, is the file as it was opened.
  void uploadFile(const std::string& local, const std::string& name, const std::string& remote, std::int64_t size) {
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      results.push_back(UploadResult{name, remote, 0, false, sysError("open", local, errno)});
      return;
    }
    struct stat opened;
    std::string refusal;
    if (::fstat(fd, &opened) != 0)
      refusal = sysError("stat", local, errno);
    else if (!S_ISREG(opened.st_mode))  // replaced by a pipe or a device since it was looked at
      refusal = "open " + local + ": not a regular file";
    if (!refusal.empty()) {
      results.push_back(UploadResult{name, remote, 0, false, refusal});
      ::close(fd);
      return;
    }
    const FileIdentity examined = identityOf(opened);
    if (examined.size != size) {
      if (progress) progress->plan(0, examined.size - size);
      size = examined.size;
    }
    BodySource src = fileSource(fd, examined, local);
    if (progress) {
      progress->startFile(name, size);
      src.progress = [p = progress](std::int64_t taken) { p->fileProgress(taken); };
    }
    Result<long> put = client.PutFile(ctx, remote, src);
    if (progress) progress->endFile();
    // The server may have stored it, but what it holds is not the file as
    // it is: a rewrite during the last bytes reaches no read above.
    if (!put.err && !stillTheSame(fd, local, examined)) put.err = Error(changedText(local));
    ::close(fd);
    results.push_back(uploadResult(name, remote, size, put.err ? 0 : put.value(), put.err));
  }

  Error walk(const std::string& dir, const std::string& target, const std::string& folderName) {
    return walkFolder(ctx, dir, [&](const WalkEntry& e) {
      std::string remote = joinRemotePath({target, folderName, e.rel});
      if (e.tooDeep) {
        results.push_back(UploadResult{e.name, remote, 0, false,
                                       "klasör çok derin (en çok " + std::to_string(kMaxFolderDepth) +
                                           " düzey), içindekiler atlandı: " + e.full});
        return;
      }
      uploadFile(e.full, e.name, remote, e.size);
    });
  }
};

// Counts what the given paths will send, so that progress has a total from
// the start; nothing is opened.
void planUploads(const Context& ctx, const std::vector<std::string>& paths, UploadProgress& progress) {
  for (const auto& local : paths) {
    struct stat st;
    if (holdsNul(local) || ::stat(local.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      progress.plan(1, st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      walkFolder(ctx, local, [&progress](const WalkEntry& e) {
        if (!e.tooDeep) progress.plan(1, e.size);
      });
    }
  }
}

}  // namespace

Result<std::vector<UploadResult>> Client::UploadLocalPaths(const Context& ctx, const std::vector<std::string>& paths,
                                                           const std::string& targetFolder, UploadProgress* progress) {
  std::vector<UploadResult> results;
  if (progress) planUploads(ctx, paths, *progress);
  Uploader up{*this, ctx, results, progress};
  for (const auto& local : paths) {
    std::string name = lastElement(local);
    // Every call below would see the path only up to a NUL: "D\0/z" would be
    // the folder D, walked below itself without end.
    if (holdsNul(local)) {
      results.push_back(UploadResult{name, local, 0, false, sysError("stat", local, EINVAL)});
      continue;
    }
    struct stat st;
    if (::stat(local.c_str(), &st) != 0) {
      results.push_back(UploadResult{name, local, 0, false, sysError("stat", local, errno)});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      std::string dir = local;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      if (Error stop = up.walk(dir, targetFolder, name))
        results.push_back(UploadResult{name, "", 0, false, stop.text()});
      continue;
    }
    if (ctx.done()) return {std::move(results), ctx.err()};
    std::string remote = joinRemotePath({targetFolder, name});
    if (!S_ISREG(st.st_mode)) {
      results.push_back(UploadResult{name, remote, 0, false, "open " + local + ": not a regular file"});
      continue;
    }
    up.uploadFile(local, name, remote, st.st_size);
  }
  return results;
}

}  // namespace qf
