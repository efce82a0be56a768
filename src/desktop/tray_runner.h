// runTray with its parts exchangeable: the facility, the desktop actions and
// the periods. runTray (tray.h) uses the real ones.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/client.h"
#include "desktop/menu_loop.h"
#include "desktop/tray_facility.h"
#include "http/server.h"

namespace qf {

struct TrayRunSettings {
  std::string panelURL;
  std::shared_ptr<Client> client;
  DesktopActions actions;
  std::chrono::milliseconds tickPeriod{30000};
  // How long after start a tray that cannot show its icon says so
  // (tray_host_notice.h).
  std::chrono::milliseconds hostGrace{10000};
};

void runTrayWith(TrayFacility& tray, TrayRunSettings settings, http::Server& server);

}  // namespace qf
