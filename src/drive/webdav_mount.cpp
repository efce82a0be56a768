#include "drive/webdav_mount.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/process.h"

namespace qf {

namespace {

constexpr const char* kMountFolderName = "QuillfenCloud";

// gio ends as soon as the share is mounted or refused. One that neither
// answers nor refuses must not hold the tray's menu (which waits for the
// mount) for longer than this.
constexpr std::chrono::seconds kGioMountLimit{30};
// Releasing is quick or never happens; quitting must not wait for a hung one.
constexpr std::chrono::seconds kUnmountLimit{10};

std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// Hides the token should rclone ever echo it (it knows it from its environment).
std::string withoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
    text.replace(pos, secret.size(), "***");
  return text;
}

std::vector<std::string> rcloneArgs(const std::string& mountDir, const std::string& serverURL) {
  std::vector<std::string> args = {"rclone", "mount", ":webdav:", mountDir,
                                   "--webdav-url", serverURL + "/", "--vfs-cache-mode", "full"};
  // Desktop and file-manager litter that should never travel to the server.
  for (const char* pattern : {".Trash**", ".Trash-*", ".DS_Store", ".hidden", ".directory", "desktop.ini",
                              "Thumbs.db", ".sys**", ".storages**"}) {
    args.push_back("--exclude");
    args.push_back(pattern);
  }
  args.push_back("--daemon");
  return args;
}

// True when rclone reported the mount in place.
bool mountWithRclone(const std::string& mountDir, const std::string& serverURL, const std::string& token) {
  logLine("[fuse_mount] rclone bulundu. WebDAV JWT ile bağlanıyor...");
  RunReport run;
  Error err = runAndWait(rcloneArgs(mountDir, serverURL),
                         {{"RCLONE_WEBDAV_HEADERS", "Cookie,quillfen_token=" + token}}, &run);
  if (!err) {
    logLine("[fuse_mount] Rclone başarıyla bağlandı: " + mountDir);
    return true;
  }
  logLine("[fuse_mount] Rclone hatası: " + err.text() + " " + withoutSecret(run.output, token) + "\n");
  return false;
}

}  // namespace

std::string getMountDir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && *home) ? std::filesystem::path(home) : std::filesystem::path(".");
  return (base / kMountFolderName).lexically_normal().string();
}

Error mountWithGio(const std::string& serverURL, std::chrono::milliseconds timeLimit) {
  const std::string url = gioWebDAVURL(serverURL);
  RunReport run;
  Error err = runAndWait({"gio", "mount", url}, {}, &run, timeLimit);
  if (!err) return Error();
  if (!run.started) return Error("gio mount başlatılamadı: " + err.text(), err.kind());
  logLine("[fuse_mount] gio mount hatası: " + err.text() + " " + run.output + "\n");
  // gvfs may still complete a mount that gio was given up on; it must not
  // stay in place while the tray offers to mount again.
  if (run.timedOut) runAndWait({"gio", "mount", "-u", url}, {}, nullptr, kUnmountLimit);
  return Error("gio mount başarısız: " + err.text());
}

std::string gioWebDAVURL(const std::string& serverURL) {
  return replaceFirst(replaceFirst(serverURL, "http://", "dav://"), "https://", "davs://") + "/";
}

Error mountWebDAV(const std::string& serverURL, const std::string& token) {
  std::string mountDir = getMountDir();
  // A failure here shows up as rclone's or gio's own error.
  g_mkdir_with_parents(mountDir.c_str(), 0755);
  unmountWebDAV(serverURL);

  if (!findProgram("rclone").empty() && mountWithRclone(mountDir, serverURL, token)) return Error();

  logLine("[fuse_mount] İşletim sistemi doğal aracı kullanılarak WebDAV bağlanıyor...");
  if (findProgram("gio").empty()) return Error("Linux'ta bağlama için rclone veya gio bulunamadı");
  return mountWithGio(serverURL, kGioMountLimit);
}

void unmountWebDAV(const std::string& serverURL) {
  // Nothing mounted or a program missing is the normal case here, not a fault.
  runAndWait({"fusermount", "-u", "-z", getMountDir()}, {}, nullptr, kUnmountLimit);
  runAndWait({"gio", "mount", "-u", gioWebDAVURL(serverURL)}, {}, nullptr, kUnmountLimit);
}

}  // namespace qf
