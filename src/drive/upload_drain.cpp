#include "drive/upload_drain.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/log.h"
#include "drive/tcp_connect.h"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kAnswerLimit{2};
constexpr std::chrono::seconds kStallBeforeProbe{1};
constexpr std::chrono::seconds kProbeLimit{1};
// The kernel tells rclone that a file was closed after close() has returned
// to the program that wrote it, and rclone queues the upload only then: an
// empty queue counts once it has stayed empty this long.
constexpr std::chrono::milliseconds kEmptyFor{600};

// Whether the server's host takes a TCP connection: rclone retries a refused
// upload quietly for a long while, so its counts alone cannot tell.
bool serverReachable(const std::string& serverURL) {
  HostPort hp = hostPortOf(serverURL);
  if (hp.host.empty()) return true;  // nothing to try; leave it to the other limits
  Result<int> fd = connectWithin(hp.host, hp.port, Clock::now() + kProbeLimit);
  if (fd.err) return false;
  ::close(fd.value());
  return true;
}

void logOutcome(const DriveDrain& d) {
  if (d.pending == 0) {
    logLine("[fuse_mount] Sanal sürücüdeki dosyalar sunucuya gönderildi.");
    return;
  }
  std::string count = d.pending > 0 ? std::to_string(d.pending) : "Bilinmeyen sayıda";
  logLine("[fuse_mount] " + count + " dosya sunucuya gönderilemedi (" + d.stopReason +
          "); rclone'un önbelleğinde bekliyor, sürücü aynı sunucu ve kullanıcıyla yeniden bağlandığında gönderilecek.");
}

// Until the next question to rclone, never past the wait's deadline.
void pauseUntilNextAsk(const DriveWait& wait) {
  auto pause = std::chrono::duration_cast<Clock::duration>(kDrainAskEvery);
  if (wait.deadline) pause = std::min(pause, std::max(Clock::duration::zero(), *wait.deadline - Clock::now()));
  std::this_thread::sleep_for(pause);
}

}  // namespace

DriveDrain drainUploads(const RcloneControl& rc, const std::string& serverURL, const DriveWait& wait) {
  DriveDrain d;
  if (!wait.wait) return d;
  auto lastProgress = Clock::now();
  auto nextProbe = lastProgress + kStallBeforeProbe;
  long long lastPending = -1, lastBytes = -1;
  std::optional<Clock::time_point> emptySince;
  for (;;) {
    Result<UploadCounts> counts = readUploadCounts(rc, kAnswerLimit);
    if (counts.err) {
      // An rclone that has ended took its queue into its cache; one that
      // cannot answer cannot be waited for.
      if (d.waited) {
        d.pending = lastPending;
        d.stopReason = "rclone yanıt vermiyor: " + counts.err.text();
        logOutcome(d);
      }
      return d;
    }
    const UploadCounts& c = counts.value();
    d.pending = c.pending;
    const auto now = Clock::now();
    if (c.pending == 0) {
      if (!emptySince) emptySince = now;
      bool settled = now - *emptySince >= kEmptyFor || (wait.deadline && now >= *wait.deadline);
      if (settled) {
        if (d.waited) logOutcome(d);
        return d;
      }
      pauseUntilNextAsk(wait);
      continue;
    }
    emptySince.reset();
    if (!d.waited) {
      d.waited = true;
      logLine("[fuse_mount] " + std::to_string(c.pending) + " dosya sunucuya gönderiliyor...");
      if (wait.onWaiting) wait.onWaiting(c.pending);
    } else if (c.bytesSent > lastBytes || c.pending < lastPending) {
      lastProgress = now;
      nextProbe = now + kStallBeforeProbe;
    }
    lastPending = c.pending;
    lastBytes = c.bytesSent;

    if (wait.deadline && now >= *wait.deadline)
      d.stopReason = "çıkış için ayrılan süre doldu";
    else if (now - lastProgress >= kDrainNoProgressLimit)
      d.stopReason = std::to_string(kDrainNoProgressLimit.count()) + " saniyedir ilerleme yok";
    else if (now >= nextProbe) {
      nextProbe = now + kStallBeforeProbe;
      if (!serverReachable(serverURL)) d.stopReason = "sunucuya ulaşılamıyor";
    }
    if (!d.stopReason.empty()) {
      logOutcome(d);
      return d;
    }
    pauseUntilNextAsk(wait);
  }
}

}  // namespace qf
