#include "desktop/browser.h"

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"

namespace qf {

void openBrowser(const std::string& url) {
  // Only web addresses: a "file://" or other URL handed to xdg-open could open
  // or run anything on this machine.
  if (!startsWith(url, "http://") && !startsWith(url, "https://")) return;
  if (Error err = spawnDetached({"xdg-open", url}))
    logLine("[HATA] Tarayıcı açılamadı: " + err.text() + "\n");
}

}  // namespace qf
