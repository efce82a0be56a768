#include "desktop/browser.h"

#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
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
  // its own.
  std::thread([url] {
    RunReport report;
    Error err = runAndWait(Context::background(), {"xdg-open", url}, {}, &report);
    if (!err) return;
    if (!report.started)
      logLine("[HATA] Tarayıcı açılamadı: " + err.text() + "\n");
    else
      reportLauncherFailure(url, err);
  }).detach();
}

}  // namespace qf
