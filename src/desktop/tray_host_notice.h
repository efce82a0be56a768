// On a desktop where no tray can show the icon (no StatusNotifier host and no
// legacy system tray), the Toolbox would run unseen. After a grace period
// that lets a tray host starting in the same login come up, the user is told
// so, with the panel's address, in the log and in a desktop notification
// whose action opens the panel in the browser.
#pragma once

#include <functional>
#include <string>

#include "desktop/tray_facility.h"

namespace qf {

// The sentence the log line and the notification carry.
std::string trayHostMissingText(const std::string& panelURL);

// Asks the tray whether its icon can be seen; if not, logs "[tray] " and the
// sentence and shows the notification, whose action calls
// openBrowser(panelURL). Called once, when the grace period ends (the menu
// loop keeps that timer), while the tray runs.
void noticeIfNoTrayHost(TrayFacility& tray, const std::string& panelURL,
                        std::function<void(const std::string& url)> openBrowser);

}  // namespace qf
