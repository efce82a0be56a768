// On a desktop where no tray can show the icon (no StatusNotifier host and no
// legacy system tray), the Toolbox would run unseen. After a grace period
// that lets a tray host starting in the same login come up, the user is told
// so, with the panel's address, in the log and in a desktop notification
// whose action opens the panel in the browser.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "desktop/tray_facility.h"

namespace qf {

// The sentence the log line and the notification carry.
std::string trayHostMissingText(const std::string& panelURL);

// On the thread it returns: waits `grace` (ending early with trayCtx), then
// asks the tray whether its icon can be seen; if not, logs "[tray] " and the
// sentence once and shows the notification, whose action calls
// openBrowser(panelURL). A host that arrives within the grace period leaves
// no trace. The caller joins the thread once trayCtx has ended: it ends with
// the tray, and a thread still on its way out when the process ends is one
// the leak checker can trip over.
std::thread watchTrayHost(TrayFacility& tray, const Context& trayCtx, std::chrono::milliseconds grace,
                          const std::string& panelURL, std::function<void(const std::string& url)> openBrowser);

}  // namespace qf
