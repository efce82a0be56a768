// The tray menu and the loop that serves it: one thread that waits for a
// click, the next timer tick or the end of the tray host's grace period,
// handles it to the end, and only then waits again. It is a thread of its own,
// not work on the GTK loop, because mounting the drive waits for rclone, which
// would freeze the popup; its timers live in its wait, so no other thread
// sleeps for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/handoff.h"
#include "client/client.h"
#include "base/task_group.h"
#include "desktop/tray_facility.h"
#include "drive/upload_drain.h"

namespace qf {

struct TrayMenu {
  TrayItem* popup = nullptr;
  TrayItem* check = nullptr;
  TrayItem* browser = nullptr;
  TrayItem* mount = nullptr;
  TrayItem* unmount = nullptr;
  TrayItem* quit = nullptr;
};

// Adds the items and separators in menu order; the unmount item starts hidden.
TrayMenu buildTrayMenu(TrayFacility& tray);

// What the tray does outside itself: the popup, the browser and the drive.
struct DesktopActions {
  std::function<void(const std::string& url)> initPopup;
  std::function<void()> togglePopup;
  std::function<void()> hidePopup;
  std::function<void(const std::string& url)> openBrowser;
  // Mounts the drive; gives up when ctx (the tray's, cancelled at quit) ends.
  std::function<Error(const Context& ctx, const std::string& serverURL, const std::string& user,
                      const std::string& token)>
      mount;
  // Releases the drive once it has sent what it holds, as `wait` allows.
  std::function<void(const std::string& serverURL, const DriveWait& wait)> unmount;
  // Only the wait, for a quit that must tell the user while the tray still runs.
  std::function<DriveDrain(const DriveWait& wait)> drain;

  // The native popup, xdg-open, rclone/gio and fusermount.
  static DesktopActions real();
};

enum class MenuEvent { TogglePopup, CheckStatus, OpenBrowser, MountDrive, UnmountDrive, Quit, Tick };

struct MenuLoopSettings {
  std::shared_ptr<Client> client;
  std::string panelURL;
  DesktopActions actions;
  std::chrono::milliseconds tickPeriod{30000};
  // Runs once, that long after run() starts, unless the loop has ended by then.
  std::chrono::milliseconds hostGrace{10000};
  std::function<void()> hostGraceOver;
  // The quit item's path; without one the item asks the tray to quit at once.
  std::function<void()> quit;
};

// The tooltip while the drive sends its last files before it is released.
extern const char* const kTooltipDriveSending;

class MenuLoop {
 public:
  // Wires the menu's clicks to notify(). Status checks are started on tasks.
  MenuLoop(TrayFacility& tray, const TrayMenu& menu, MenuLoopSettings settings, TaskGroup& tasks);
  ~MenuLoop();
  MenuLoop(const MenuLoop&) = delete;
  MenuLoop& operator=(const MenuLoop&) = delete;

  // Hands e to the loop if it is waiting at this moment; false (e dropped)
  // while it is busy or not running.
  bool notify(MenuEvent e);

  // Serves notifications, with a timer tick every tickPeriod and
  // hostGraceOver once, until the quit item (which then takes the quit path)
  // or the end of trayCtx.
  void run(const Context& trayCtx);

 private:
  void handle(MenuEvent e, const Context& trayCtx);
  void startCheck(const Context& trayCtx);
  void mountDrive(const Context& trayCtx);
  void unmountDrive(const Context& trayCtx);

  TrayFacility& tray_;
  TrayMenu menu_;
  MenuLoopSettings s_;
  TaskGroup& tasks_;
  Handoff<MenuEvent> events_;
};

}  // namespace qf
