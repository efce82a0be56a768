#include "drive/webdav_mount.h"

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "drive/mount_table.h"
#include "drive/rclone_control.h"
#include "drive/rclone_remote.h"

namespace qf {

namespace {

constexpr const char* kMountFolderName = "QuillfenCloud";

// gio ends as soon as the share is mounted or refused. One that neither
// answers nor refuses must not hold the tray's menu (which waits for the
// mount) for longer than this.
constexpr std::chrono::seconds kGioMountLimit{30};
// Releasing is quick or never happens; quitting must not wait for a hung one.
constexpr std::chrono::seconds kUnmountLimit{10};

// Releasing runs on its own clock, not the caller's: it is what a quit that
// has cancelled everything else still has to do.
void releaseWithin(std::chrono::milliseconds limit, const std::vector<std::string>& argv) {
  runAndWait(Context::background().withTimeout(limit), argv);
}

std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// How long rclone may take to put the mount in place (what its own daemon
// mode waits), and to end once the mount is released.
constexpr std::chrono::seconds kRcloneMountLimit{60};
constexpr std::chrono::seconds kRcloneEndLimit{5};
// A closed file goes to the server this long after its last write: long
// enough to take a program's quick rewrites as one upload, short enough for
// a quit soon after a write to see it sent.
constexpr const char* kWriteBackDelay = "1s";

// The rclone mount this process made, until it is released.
struct MountedDrive {
  BackgroundChild rclone;
  RcloneControl control;
  std::string serverURL;
};

std::mutex mountedMu;
std::optional<MountedDrive> mounted;  // guarded by mountedMu, never held across a command

std::vector<std::string> rcloneArgs(const std::string& remote, const std::string& mountDir,
                                    const RcloneControl& control) {
  std::vector<std::string> args = {"rclone", "mount", remote + ":", mountDir, "--vfs-cache-mode", "full",
                                   "--vfs-write-back", kWriteBackDelay};
  // Desktop and file-manager litter that should never travel to the server.
  for (const char* pattern : {".Trash**", ".Trash-*", ".DS_Store", ".hidden", ".directory", "desktop.ini",
                              "Thumbs.db", ".sys**", ".storages**"}) {
    args.push_back("--exclude");
    args.push_back(pattern);
  }
  for (auto& a : control.args()) args.push_back(a);
  return args;
}

void logRcloneFailure(const std::string& why, const std::string& output, const std::string& token) {
  logLine("[fuse_mount] Rclone hatası: " + maskSecret(why, token) + " " + maskSecret(output, token) + "\n");
}

// Ends a child that never mounted, with everything in its session.
void stopRclone(BackgroundChild& child) {
  if (child.pid > 0) {
    ::kill(-child.pid, SIGTERM);
    if (!waitForEnd(child, std::chrono::steady_clock::now() + kRcloneEndLimit)) {
      ::kill(-child.pid, SIGKILL);
      waitForEnd(child, std::chrono::steady_clock::time_point::max());
    }
  }
  endWatch(child);
}

// True when rclone reported the mount in place.
bool mountWithRclone(const Context& ctx, const std::string& mountDir, const std::string& serverURL,
                     const std::string& user, const std::string& token) {
  logLine("[fuse_mount] rclone bulundu. WebDAV JWT ile bağlanıyor...");
  Result<RcloneRemote> remote = rcloneRemote(serverURL, user, token);
  if (remote.err) {
    logRcloneFailure(remote.err.text(), "", token);
    return false;
  }
  Result<RcloneControl> control = newRcloneControl();
  if (control.err) {
    logRcloneFailure(control.err.text(), "", token);
    return false;
  }
  EnvVars env = remote.value().env;
  for (auto& v : control.value().env()) env.push_back(v);
  Result<BackgroundChild> started =
      startInBackground(rcloneArgs(remote.value().name, mountDir, control.value()), env);
  if (started.err) {
    logRcloneFailure(started.err.text(), "", token);
    return false;
  }
  BackgroundChild child = started.value();
  Error ended;
  const Context untilMounted = ctx.withTimeout(kRcloneMountLimit);
  const MountWait outcome = waitForMount(untilMounted, mountDir, child, &ended);
  untilMounted.cancel();
  switch (outcome) {
    case MountWait::Mounted: {
      logLine("[fuse_mount] Rclone başarıyla bağlandı: " + mountDir);
      // Its output mattered only for a failure to mount.
      ::close(child.outputFd);
      child.outputFd = -1;
      // rclone takes up at start what an earlier mount left in its cache.
      Result<UploadCounts> left = readUploadCounts(control.value(), std::chrono::seconds(2));
      if (!left.err && left.value().pending > 0)
        logLine("[fuse_mount] Önceki bağlantıdan kalan " + std::to_string(left.value().pending) +
                " dosya sunucuya gönderiliyor.");
      std::lock_guard<std::mutex> lk(mountedMu);
      mounted = MountedDrive{child, control.value(), serverURL};
      return true;
    }
    case MountWait::Ended:
      logRcloneFailure(ended ? ended.text() : "exit status 0", outputOf(child), token);
      endWatch(child);
      return false;
    case MountWait::TimedOut:
      logRcloneFailure("bağlantı " + std::to_string(kRcloneMountLimit.count()) + " saniyede kurulamadı",
                       outputOf(child), token);
      stopRclone(child);
      return false;
    case MountWait::Canceled:  // the caller gave up (a quit): no mount is left half made
      stopRclone(child);
      return false;
  }
  return false;
}

}  // namespace

DriveDrain drainWebDAV(const DriveWait& wait) {
  std::optional<MountedDrive> drive;
  {
    std::lock_guard<std::mutex> lk(mountedMu);
    drive = mounted;
  }
  if (!drive) return {};
  return drainUploads(drive->control, drive->serverURL, wait);
}

std::string getMountDir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && *home) ? std::filesystem::path(home) : std::filesystem::path(".");
  return (base / kMountFolderName).lexically_normal().string();
}

Error mountWithGio(const Context& ctx, const std::string& serverURL, std::chrono::milliseconds timeLimit) {
  const std::string url = gioWebDAVURL(serverURL);
  RunReport run;
  const Context untilMounted = ctx.withTimeout(timeLimit);
  Error err = runAndWait(untilMounted, {"gio", "mount", url}, {}, &run);
  untilMounted.cancel();
  if (!err) return Error();
  if (!run.started) return err.retold("gio mount başlatılamadı: " + err.text());
  logLine("[fuse_mount] gio mount hatası: " + err.text() + " " + run.output + "\n");
  // gvfs may still complete a mount that gio was given up on; it must not
  // stay in place while the tray offers to mount again.
  if (run.killed) releaseWithin(kUnmountLimit, {"gio", "mount", "-u", url});
  return err.retold("gio mount başarısız: " + err.text());
}

std::string gioWebDAVURL(const std::string& serverURL) {
  return replaceFirst(replaceFirst(serverURL, "http://", "dav://"), "https://", "davs://") + "/";
}

Error mountWebDAV(const Context& ctx, const std::string& serverURL, const std::string& user,
                  const std::string& token) {
  std::string mountDir = getMountDir();
  // A failure here shows up as rclone's or gio's own error.
  g_mkdir_with_parents(mountDir.c_str(), 0755);
  unmountWebDAV(serverURL);

  if (!findProgram("rclone").empty() && mountWithRclone(ctx, mountDir, serverURL, user, token)) return Error();
  if (Error ended = ctx.err()) return ended;

  logLine("[fuse_mount] İşletim sistemi doğal aracı kullanılarak WebDAV bağlanıyor...");
  if (findProgram("gio").empty()) return Error("Linux'ta bağlama için rclone veya gio bulunamadı");
  return mountWithGio(ctx, serverURL, kGioMountLimit);
}

void unmountWebDAV(const std::string& serverURL, const DriveWait& wait) {
  drainWebDAV(wait);
  std::optional<MountedDrive> drive;
  {
    std::lock_guard<std::mutex> lk(mountedMu);
    drive.swap(mounted);
  }
  // Nothing mounted or a program missing is the normal case here, not a fault.
  releaseWithin(kUnmountLimit, {"fusermount", "-u", "-z", getMountDir()});
  if (drive) {
    // rclone ends once the last file open in the mount is closed; one that
    // stays for such a file is left to it, and to init to reap.
    waitForEnd(drive->rclone, std::chrono::steady_clock::now() + kRcloneEndLimit);
    endWatch(drive->rclone);
  }
  releaseWithin(kUnmountLimit, {"gio", "mount", "-u", gioWebDAVURL(serverURL)});
}

}  // namespace qf
