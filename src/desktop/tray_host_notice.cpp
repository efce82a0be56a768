#include "desktop/tray_host_notice.h"

#include "base/log.h"

namespace qf {

std::string trayHostMissingText(const std::string& panelURL) {
  return "Sistem tepsisi bulunamadı, Quillfen Toolbox simgesi gösterilemiyor. Panel tarayıcıda açılabilir: " +
         panelURL;
}

void noticeIfNoTrayHost(TrayFacility& tray, const std::string& panelURL,
                        std::function<void(const std::string& url)> openBrowser) {
  // The facility answers on its own thread and only while it runs, so tray
  // is alive whenever the answer comes.
  tray.probeHost([&tray, panelURL, openBrowser = std::move(openBrowser)](bool seen) {
    if (seen) return;
    std::string text = trayHostMissingText(panelURL);
    logLine("[tray] " + text);
    tray.notify("Quillfen Toolbox", text, "Paneli Aç", [panelURL, openBrowser] { openBrowser(panelURL); });
  });
}

}  // namespace qf
