// The tray run: what tray mode owns from start to quit (the drop bridge, the
// status checks, the tray's context) and the desktop it hands the panel.
// runTray (tray.h) runs it on the real facility; tests run it on a fake.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/task_group.h"
#include "client/client.h"
#include "desktop/drop_bridge.h"
#include "desktop/menu_loop.h"
#include "desktop/tray_facility.h"
#include "http/server.h"
#include "panel/panel_desktop.h"

namespace qf {

struct TrayRunSettings {
  std::chrono::milliseconds tickPeriod{30000};
  // How long after start a tray that cannot show its icon says so
  // (tray_host_notice.h).
  std::chrono::milliseconds hostGrace{10000};
};

class TrayRun : public PanelDesktop {
 public:
  // Made before the panel, which gets it as its desktop, and the same
  // `uploads` board, where the drops' uploads show.
  TrayRun(std::shared_ptr<Client> client, std::shared_ptr<UploadBoard> uploads, DesktopActions actions,
          TrayRunSettings settings = {});
  ~TrayRun() override;
  TrayRun(const TrayRun&) = delete;
  TrayRun& operator=(const TrayRun&) = delete;

  // Runs the tray on the calling (main) thread until quit; then unmounts the
  // drive, shuts the panel server down (3 s), cancels and joins the drops'
  // uploads and the status checks. Once per run.
  //
  // A quit (the quit item or requestQuit) first waits, while the tray still
  // runs, up to kQuitDriveLimit for the drive to send what it holds, with the
  // tooltip saying so; files it could not send wait in rclone's cache for the
  // next mount, which a notification that outlives the program tells.
  void run(TrayFacility& tray, const std::string& panelURL, http::Server& server);

  // Takes the quit item's path, from any thread, and returns once the tray
  // has been asked to quit; before run() it makes run() end as soon as it
  // has started.
  void requestQuit();

  static constexpr std::chrono::seconds kQuitDriveLimit{3};

  DropBridge& drops() { return drops_; }
  // Called first thing on the exit path, whichever way the quit came (the
  // process arms its hard limit there). Set before run().
  std::function<void()> quitting;

  void hidePopup() override;
  void openBrowser(const std::string& url) override;
  NativeDropInfo lastNativeDrop() const override;
  // Checks the session now and shows it in the tooltip; without a session
  // the tooltip says so at once.
  void sessionChanged() override;

 private:
  const std::shared_ptr<Client> client_;
  const DesktopActions actions_;
  const TrayRunSettings settings_;
  const Context trayCtx_ = Context::background().withCancel();
  DropBridge drops_;
  // The menu loop and the status checks, ended by the tray's context.
  TaskGroup tasks_{trayCtx_};

  // The quit path, taken once: the drive's wait, then the tray's quit.
  void quitSequence(TrayFacility& tray);

  std::mutex quitMu_;
  TrayFacility* running_ = nullptr;  // while run() runs
  bool quitRequested_ = false;
  // Claimed by the first quit sequence; only that one ever ends the tray,
  // so the tray outlives it.
  std::atomic<bool> quitting_{false};
  std::atomic<bool> drainedForQuit_{false};
};

}  // namespace qf
