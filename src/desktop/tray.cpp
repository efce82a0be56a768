#include "desktop/tray.h"

#include <future>
#include <thread>

#include "desktop/desktop_module.h"
#include "desktop/drop_bridge.h"
#include "desktop/popup.h"
#include "desktop/tray_host_notice.h"
#include "desktop/tray_runner.h"
#include "webui/embedded.h"

namespace qf {

bool canShowTray() {
  const qf_desktop_module* m = desktopModule();
  return m && m->open_display();
}

void runTray(const std::string& panelURL, std::shared_ptr<Client> client, http::Server& server, int listenFd) {
  const qf_desktop_module* m = desktopModule();
  if (!m) return;  // canShowTray() said no already
  std::unique_ptr<TrayFacility> tray(m->new_tray("quillfen-toolbox"));
  // listenFd is served by server, which closes it when serving ends.
  (void)listenFd;
  setDropClient(client);
  runTrayWith(*tray, TrayRunSettings{panelURL, std::move(client), DesktopActions::real()}, server);
}

void runTrayWith(TrayFacility& tray, TrayRunSettings settings, http::Server& server) {
  std::promise<void> completion;
  Context trayCtx = Context::background().withCancel();
  BackgroundTasks checks;
  std::thread menuLoop;
  std::thread hostWatch;
  const auto& s = settings;

  auto onReady = [&] {
    if (auto icon = embeddedFile("webui/logo.png")) tray.setIcon(*icon);
    nativeSetTooltip("Quillfen Toolbox");
    TrayMenu menu = buildTrayMenu(tray);
    // Building the popup's web view holds the GTK thread for a good while;
    // the icon goes on the panel first, the hidden popup right after.
    tray.afterIconPlaced([&s] { s.actions.initPopup(s.panelURL); });
    hostWatch = watchTrayHost(tray, trayCtx, s.hostGrace, s.panelURL, s.actions.openBrowser);
    if (s.client->HasToken())
      checks.spawn([client = s.client, trayCtx] { checkAndNotify(*client, trayCtx); });
    menuLoop = std::thread([&, menu] {
      MenuLoop loop(tray, menu, MenuLoopSettings{s.client, s.panelURL, s.actions, s.tickPeriod}, checks);
      loop.run(trayCtx);
    });
  };

  auto onExit = [&] {
    trayCtx.cancel();
    s.actions.unmount(s.client->ServerURL());
    server.shutdown(std::chrono::seconds(3));
    // The listener is not closed here: the server closes it when its serving
    // loop ends, before shutdown() returns, and closing the same number again
    // could close a descriptor that another thread has opened since.
    completion.set_value();
  };

  setActiveTray(&tray);
  tray.run(onReady, onExit);
  completion.get_future().wait();

  // The facility has joined the ready callback, so menuLoop and hostWatch
  // are settled; they and the checks end promptly now that trayCtx is
  // cancelled.
  if (menuLoop.joinable()) menuLoop.join();
  if (hostWatch.joinable()) hostWatch.join();
  checks.wait();
  setActiveTray(nullptr);
}

}  // namespace qf
