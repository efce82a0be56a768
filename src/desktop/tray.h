// The tray icon with its menu and status checks: the desktop face of the
// Toolbox in tray mode.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "client/client.h"
#include "http/server.h"

namespace qf {

// True when the desktop module is loaded (loadDesktopModule, desktop_module.h)
// and a display can be opened for GTK. Called on the main thread before
// runTray; without both tray mode cannot start.
bool canShowTray();

// Runs the tray on the calling (main) thread until the user chooses the quit
// item; then unmounts the drive and shuts the panel server down (3 s), which
// also closes the listener it serves (listenFd). Only after canShowTray()
// said yes; without a loaded module it returns at once.
void runTray(const std::string& panelURL, std::shared_ptr<Client> client, http::Server& server, int listenFd);

// One status check: updates the tooltip. At most one runs at a time; others
// return at once.
void checkAndNotify(Client& client, const Context& ctx);

}  // namespace qf
