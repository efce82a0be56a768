#include "desktop/tray.h"

#include <future>

#include "desktop/desktop_module.h"
#include "desktop/module_tray.h"
#include "desktop/popup.h"
#include "desktop/tray_host_notice.h"
#include "webui/embedded.h"

namespace qf {

bool canShowTray() {
  const qf_desktop_module* m = desktopModule();
  return m && m->c_open_display();
}

void runTray(TrayRun& run, const std::string& panelURL, http::Server& server) {
  const qf_desktop_module* m = desktopModule();
  if (!m) return;  // canShowTray() said no already
  ModuleTray tray(*m, "quillfen-toolbox");
  run.run(tray, panelURL, server);
}

TrayRun::TrayRun(std::shared_ptr<Client> client, std::shared_ptr<UploadBoard> uploads, DesktopActions actions,
                 TrayRunSettings settings)
    : client_(std::move(client)),
      actions_(std::move(actions)),
      settings_(settings),
      drops_(client_, std::move(uploads)) {}

TrayRun::~TrayRun() {
  trayCtx_.cancel();
  drops_.stop();
  tasks_.join();
}

void TrayRun::run(TrayFacility& tray, const std::string& panelURL, http::Server& server) {
  std::promise<void> completion;

  auto onReady = [&] {
    if (auto icon = embeddedFile("webui/logo.png")) tray.setIcon(*icon);
    nativeSetTooltip("Quillfen Toolbox");
    TrayMenu menu = buildTrayMenu(tray);
    // Building the popup's web view holds the GTK thread for a good while;
    // the icon goes on the panel first, the hidden popup right after.
    tray.afterIconPlaced([this, panelURL] { actions_.initPopup(panelURL); });
    if (client_->HasToken())
      tasks_.spawn([client = client_](const Context& ctx) { checkAndNotify(*client, ctx); });
    tasks_.spawn([&, menu](const Context& ctx) {
      MenuLoopSettings loopSettings{client_, panelURL, actions_, settings_.tickPeriod, settings_.hostGrace,
                                    [&tray, panelURL, open = actions_.openBrowser] {
                                      noticeIfNoTrayHost(tray, panelURL, open);
                                    },
                                    [this, &tray] { quitSequence(tray); }};
      MenuLoop loop(tray, menu, std::move(loopSettings), tasks_);
      loop.run(ctx);
    });
  };

  auto onExit = [&] {
    if (quitting) quitting();
    trayCtx_.cancel();
    // No drop can come any more: the GTK loop has ended.
    drops_.stop();
    // The quit sequence has waited for the drive already, unless the loop
    // ended some other way.
    DriveWait wait;
    wait.wait = !drainedForQuit_;
    wait.deadline = std::chrono::steady_clock::now() + kQuitDriveLimit;
    actions_.unmount(client_->ServerURL(), wait);
    server.shutdown(std::chrono::seconds(3));
    // The listener is not closed here: the server closes it when its serving
    // loop ends, before shutdown() returns, and closing the same number again
    // could close a descriptor that another thread has opened since.
    completion.set_value();
  };

  {
    std::lock_guard<std::mutex> lk(quitMu_);
    running_ = &tray;
    if (quitRequested_) tray.quit();
  }
  setActiveTray(&tray);
  setActiveDropBridge(&drops_);
  tray.run(onReady, onExit);
  completion.get_future().wait();
  {
    std::lock_guard<std::mutex> lk(quitMu_);
    running_ = nullptr;
  }

  // The ready callback has run or never will, so the menu loop has started
  // or never will; it and the checks end promptly now that trayCtx is cancelled.
  tasks_.join();
  setActiveDropBridge(nullptr);
  setActiveTray(nullptr);
}

void TrayRun::requestQuit() {
  TrayFacility* tray;
  {
    std::lock_guard<std::mutex> lk(quitMu_);
    quitRequested_ = true;
    tray = running_;
  }
  if (tray) quitSequence(*tray);
}

void TrayRun::quitSequence(TrayFacility& tray) {
  if (quitting_.exchange(true)) return;
  DriveWait wait;
  wait.deadline = std::chrono::steady_clock::now() + kQuitDriveLimit;
  wait.onWaiting = [](long long) { nativeSetTooltip(kTooltipDriveSending); };
  DriveDrain d = actions_.drain ? actions_.drain(wait) : DriveDrain{};
  drainedForQuit_ = true;
  if (d.pending != 0) {
    std::string what = d.pending > 0 ? std::to_string(d.pending) + " dosya" : "Bazı dosyalar";
    tray.notify("Sanal sürücü: dosyalar bekliyor",
                what + " henüz sunucuya gönderilemedi. Sanal sürücü aynı sunucu ve kullanıcıyla yeniden "
                       "bağlandığında gönderilecek.",
                "", nullptr);
  }
  tray.quit();
}

void TrayRun::hidePopup() { actions_.hidePopup(); }

void TrayRun::openBrowser(const std::string& url) { actions_.openBrowser(url); }

NativeDropInfo TrayRun::lastNativeDrop() const { return drops_.last(); }

void TrayRun::sessionChanged() {
  if (trayCtx_.done()) return;
  tasks_.spawn([client = client_](const Context& ctx) {
    if (client->HasToken())
      checkAndNotify(*client, ctx);
    else
      nativeSetTooltip(kTooltipNotAuthenticated);
  });
}

}  // namespace qf
