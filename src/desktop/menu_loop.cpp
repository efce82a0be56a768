/*
 * Builds the tray menu and serves its clicks, its timer ticks and the end of the grace period one
 * at a time. The items' callbacks hand events to run(), which makes ticks itself from its wait
 * deadline and passes everything but Quit to handle(). Drive and popup actions run on the loop's
 * own thread, while status checks go to background jobs. The mount and unmount items swap
 * visibility, so the menu offers one of them at a time.
 */
#include "desktop/menu_loop.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "desktop/browser.h"
#include "desktop/popup.h"
#include "desktop/tray.h"
#include "drive/webdav_mount.h"

namespace qf {

const char* const kTooltipDriveSending = "Sanal sürücüdeki dosyalar sunucuya gönderiliyor…";

TrayMenu buildTrayMenu(TrayFacility& tray) {
  TrayMenu m;
  m.popup = tray.addItem("🧰 Quillfen Toolbox", "Toolbox penceresini açar veya gizler");
  m.check = tray.addItem("🔄 Durumu Kontrol Et", "Sunucu durumunu denetler");
  m.browser = tray.addItem("🌐 Web Tarayıcısında Aç", "İsteğe bağlı tam web arayüzünü açar");
  tray.addSeparator();
  m.mount = tray.addItem("🔌 Sanal Sürücüyü Bağla", "WebDAV ile bulut dosyalarınızı bilgisayarınıza bağlar");
  m.unmount = tray.addItem("\u23CF\uFE0F Sanal Sürücüyü Çıkar", "Bağlı olan WebDAV sanal diski ayırır");
  tray.addSeparator();
  m.quit = tray.addItem("\u2715 Çıkış", "Uygulamayı kapatır");
  m.unmount->hide();
  return m;
}

DesktopActions DesktopActions::real() {
  DesktopActions a;
  a.initPopup = initNativePopup;
  a.togglePopup = toggleNativePopup;
  a.hidePopup = hideNativePopup;
  a.openBrowser = qf::openBrowser;
  a.mount = mountWebDAV;
  a.unmount = unmountWebDAV;
  a.drain = drainWebDAV;
  return a;
}

MenuLoop::MenuLoop(TrayFacility& tray, const TrayMenu& menu, MenuLoopSettings settings, BackgroundTasks& tasks)
    : tray_(tray), menu_(menu), s_(std::move(settings)), tasks_(tasks) {
  // A null item is skipped, so a menu may be filled only in part. The callbacks capture this,
  // which is why the destructor takes them off again.
  auto wire = [this](TrayItem* item, MenuEvent e) {
    if (item) item->onClicked([this, e] { notify(e); });
  };
  wire(menu_.popup, MenuEvent::TogglePopup);
  wire(menu_.check, MenuEvent::CheckStatus);
  wire(menu_.browser, MenuEvent::OpenBrowser);
  wire(menu_.mount, MenuEvent::MountDrive);
  wire(menu_.unmount, MenuEvent::UnmountDrive);
  wire(menu_.quit, MenuEvent::Quit);
}

MenuLoop::~MenuLoop() {
  for (TrayItem* item : {menu_.popup, menu_.check, menu_.browser, menu_.mount, menu_.unmount, menu_.quit})
    if (item) item->onClicked(nullptr);
  events_.close();
}

bool MenuLoop::notify(MenuEvent e) { return events_.trySend(e); }

void MenuLoop::run(const Context& trayCtx) {
  using Clock = Context::Clock;
  const auto started = Clock::now();
  auto nextTick = started + s_.tickPeriod;
  std::optional<Clock::time_point> graceOver;
  if (s_.hostGraceOver) graceOver = started + s_.hostGrace;
  for (;;) {
    // Sleeps until the nearer deadline: with the default settings the first wait ends at 10 s for
    // the grace period, the next at 30 s for the tick.
    Context untilTimer = trayCtx.withDeadline(graceOver ? std::min(nextTick, *graceOver) : nextTick);
    std::optional<MenuEvent> e = events_.recv(untilTimer);
    untilTimer.cancel();
    // Tested before the event is looked at, so a click that arrives as the tray ends is not
    // handled.
    if (trayCtx.done()) return;
    if (!e) {
      auto now = Clock::now();
      // Reset before the call, so it runs once. A tick that is due as well is taken on the next
      // pass, whose deadline has already gone by.
      if (graceOver && *graceOver <= now) {
        graceOver.reset();
        s_.hostGraceOver();
        continue;
      }
      if (now < nextTick) continue;
      // Ticks keep their phase: a loop busy past one skips it rather than
      // bunching ticks up.
      while (nextTick <= now) nextTick += s_.tickPeriod;
      // With a 30 s period, a mount lasting from 40 s to 95 s leaves nextTick at 60 s; it moves on
      // to 120 s, and a single tick stands for the two missed.
      e = MenuEvent::Tick;
    }
    if (*e == MenuEvent::Quit) {
      if (s_.quit)
        s_.quit();
      else
        tray_.quit();
      return;
    }
    handle(*e, trayCtx);
  }
}

void MenuLoop::handle(MenuEvent e, const Context& trayCtx) {
  switch (e) {
    case MenuEvent::TogglePopup:
      s_.actions.togglePopup();
      break;
    case MenuEvent::CheckStatus:
    case MenuEvent::Tick:
      startCheck(trayCtx);
      break;
    case MenuEvent::OpenBrowser:
      s_.actions.openBrowser(s_.panelURL);
      break;
    case MenuEvent::MountDrive:
      mountDrive();
      break;
    case MenuEvent::UnmountDrive:
      unmountDrive(trayCtx);
      break;
    // run() returns on Quit before calling handle(); the case only completes the switch.
    case MenuEvent::Quit:
      break;
  }
}

void MenuLoop::startCheck(const Context& trayCtx) {
  if (!s_.client->HasToken()) return;
  // The job holds its own copies of the client pointer and the context, so it needs nothing from
  // this loop.
  tasks_.spawn([client = s_.client, trayCtx] { checkAndNotify(*client, trayCtx); });
}

void MenuLoop::mountDrive() {
  // One reading of the session: the share and its cookie from the same
  // server, and no mount with an empty cookie after a logout in between.
  SessionSnapshot session = s_.client->Snapshot();
  if (session.token.empty()) {
    logLine("[tray] Mount başarısız: Kullanıcı girişi yapılmamış");
    return;
  }
  if (Error err = s_.actions.mount(session.baseURL, session.username, session.token)) {
    logLine("[tray] Mount hatası: " + err.text());
    return;
  }
  // Reached only after a successful mount; after a failure the mount item stays, and the user can
  // try again.
  menu_.mount->hide();
  menu_.unmount->show();
}

void MenuLoop::unmountDrive(const Context& trayCtx) {
  bool waited = false;
  DriveWait wait;
  // The callback refers to a local variable, so it must not be called once unmount() has returned.
  wait.onWaiting = [&waited](long long) {
    waited = true;
    nativeSetTooltip(kTooltipDriveSending);
  };
  s_.actions.unmount(s_.client->ServerURL(), wait);
  menu_.unmount->hide();
  menu_.mount->show();
  // The tooltip tells the session again once the drive has gone.
  if (!waited) return;
  // startCheck() does nothing without a session, so the tooltip is then set directly; otherwise
  // the sending text would stay.
  if (s_.client->HasToken())
    startCheck(trayCtx);
  else
    nativeSetTooltip(kTooltipNotAuthenticated);
}

}  // namespace qf
