// The tray icon with its menu and status checks: the desktop face of the
// Toolbox in tray mode.
#pragma once

#include <string>

#include "base/context.h"
#include "client/client.h"
#include "desktop/tray_runner.h"
#include "http/server.h"

namespace qf {

// True when the desktop module is loaded (loadDesktopModule, desktop_module.h)
// and a display can be opened for GTK. Called on the main thread before
// runTray; without both tray mode cannot start.
bool canShowTray();

// Runs `run` on the module's indicator on the calling (main) thread. The quit
// item and run.requestQuit() (from any thread) end it the same way, and it
// returns only once the exit path of TrayRun::run is through: the drive
// unmounted, the panel server shut down, the run's threads joined. Without a
// loaded module (canShowTray() said no) it returns at once.
void runTray(TrayRun& run, const std::string& panelURL, http::Server& server);

// One status check: updates the tooltip. At most one runs at a time; others
// return at once.
void checkAndNotify(Client& client, const Context& ctx);

// The tooltip after a logout: no session to check.
extern const char* const kTooltipNotAuthenticated;

}  // namespace qf
