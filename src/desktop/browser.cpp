#include "desktop/browser.h"

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "desktop/tray_facility.h"

namespace qf {

namespace {

void reportLauncherFailure(const std::string& url, const Error& err) {
  logLine("[tray] Tarayıcı açılamadı: xdg-open " + err.text());
  // Chosen from the tray menu, a browser that never comes would look like
  // nothing happened at all; the address lets the user open it by hand.
  withActiveTray([&](TrayFacility& tray) {
    tray.notify("Quillfen Toolbox", "Tarayıcı açılamadı. Adres: " + url, "", nullptr);
  });
}

// The launchers' waiters. The group ends with the process: it stops the
// waits (the launchers, and the browsers they started, go on) and joins
// the waiters, and what still runs then belongs to init.
TaskGroup& launchers() {
  static TaskGroup group;
  return group;
}

void waitForLauncher(const std::string& url, const Context& ctx) {
  Result<BackgroundChild> started = startInBackground({"xdg-open", url});
  if (started.err) {
    logLine("[HATA] Tarayıcı açılamadı: " + started.err.text() + "\n");
    return;
  }
  BackgroundChild launcher = started.value();
  std::optional<Error> end = waitForEnd(launcher, ctx);
  endWatch(launcher);
  if (end && *end) reportLauncherFailure(url, *end);
}

}  // namespace

void openBrowser(const std::string& url) {
  // Only web addresses: a "file://" or other URL handed to xdg-open could open
  // or run anything on this machine.
  if (!startsWith(url, "http://") && !startsWith(url, "https://")) return;
  if (findProgram("xdg-open").empty()) {
    logLine("[HATA] Tarayıcı açılamadı: xdg-open bulunamadı\n");
    return;
  }
  // Its exit status says whether a browser came up (xdg-open ends with 3 or
  // 4 when it finds none, or the one it found fails). It may run as long as
  // the browser it starts, so it is waited for, and reaped, on a thread of
  // the launchers' group.
  launchers().spawn([url](const Context& ctx) { waitForLauncher(url, ctx); });
}

}  // namespace qf
