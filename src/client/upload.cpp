// Files and folders sent to the server's share, one PUT per file, streamed
// from disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/c_string.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/client.h"
#include "client/connection_pool.h"
#include "http/percent_encoding.h"

namespace qf {

namespace {

// The system's own wording, as "stat /x: no such file or directory".
std::string sysError(const char* op, const std::string& path, int e) {
  std::string msg = std::strerror(e);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return std::string(op) + " " + path + ": " + msg;
}

std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Reads an open file exactly `size` bytes long. A file that shrinks or grows
// while it is sent fails, so the announced length always matches what goes out.
BodySource fileSource(int fd, std::int64_t size, const std::string& path) {
  auto sent = std::make_shared<std::int64_t>(0);
  BodySource src;
  src.size = size;
  src.read = [fd, size, path, sent](char* buf, size_t len, std::string& error) -> long long {
    std::int64_t left = size - *sent;
    if (left <= 0) return 0;
    size_t want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(len)));
    ssize_t n;
    do {
      n = ::pread(fd, buf, want, *sent);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = sysError("read", path, errno);
      return -1;
    }
    if (n == 0) {
      error = "dosya gönderilirken küçüldü: " + path;
      return -1;
    }
    *sent += n;
    if (*sent == size) {
      // Refuse before the last byte goes out if there is more than announced.
      char extra;
      ssize_t more;
      do {
        more = ::pread(fd, &extra, 1, size);
      } while (more < 0 && errno == EINTR);
      if (more > 0) {
        error = "dosya gönderilirken büyüdü: " + path;
        return -1;
      }
    }
    return n;
  };
  src.rewind = [sent] {
    *sent = 0;
    return true;
  };
  return src;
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
  req.url = base + "/" + http::percentEncode(path, http::UrlPart::filePath);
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
  if (resp.err)
    out.err = friendlyNetworkError(resp.err, base);
  else
    out.value = resp.value.status;
  return out;
}

namespace {

struct Uploader {
  Client& client;
  const Context& ctx;
  std::vector<UploadResult>& results;

  void uploadFile(const std::string& local, const std::string& name, const std::string& remote, std::int64_t size) {
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      results.push_back(UploadResult{name, remote, 0, false, sysError("open", local, errno)});
      return;
    }
    BodySource src = fileSource(fd, size, local);
    Result<long> put = client.PutFile(ctx, remote, src);
    ::close(fd);
    results.push_back(uploadResult(name, remote, size, put.value, put.err));
  }

  // Depth first, names in byte order, symbolic links to folders not followed.
  // Returns the context's error when it ended during the walk.
  Error walk(const std::string& dir, const std::string& rel, const std::string& target,
                   const std::string& folderName) {
    if (ctx.done()) return ctx.err();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Error();  // unreadable: its contents are skipped
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (ctx.done()) return ctx.err();
      std::string full = dir + "/" + n;
      std::string relPath = rel.empty() ? n : rel + "/" + n;
      struct stat lst;
      if (::lstat(full.c_str(), &lst) != 0) continue;
      if (S_ISDIR(lst.st_mode)) {
        if (Error stop = walk(full, relPath, target, folderName)) return stop;
        continue;
      }
      struct stat st = lst;
      if (S_ISLNK(lst.st_mode) && ::stat(full.c_str(), &st) != 0) continue;  // dangling link
      // Pipes, sockets and devices could block or never end: never opened.
      if (!S_ISREG(st.st_mode)) continue;
      uploadFile(full, n, joinRemotePath({target, folderName, relPath}), st.st_size);
    }
    return Error();
  }
};

}  // namespace

Result<std::vector<UploadResult>> Client::UploadLocalPaths(const Context& ctx, const std::vector<std::string>& paths,
                                                           const std::string& targetFolder) {
  Result<std::vector<UploadResult>> out;
  std::vector<UploadResult>& results = out.value;
  Uploader up{*this, ctx, results};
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
      if (Error stop = up.walk(dir, "", targetFolder, name))
        results.push_back(UploadResult{name, "", 0, false, stop.text()});
      continue;
    }
    if (ctx.done()) {
      out.err = ctx.err();
      return out;
    }
    std::string remote = joinRemotePath({targetFolder, name});
    if (!S_ISREG(st.st_mode)) {
      results.push_back(UploadResult{name, remote, 0, false, "open " + local + ": not a regular file"});
      continue;
    }
    up.uploadFile(local, name, remote, st.st_size);
  }
  return out;
}

}  // namespace qf
