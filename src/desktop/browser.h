// Opens web addresses in the user's desktop browser. Each launch waits for
// its launcher on a thread of a task group: xdg-open may run as long as the
// browser it starts, and neither the menu loop nor the panel may wait that long.
#pragma once

#include <string>

namespace qf {

// Starts "xdg-open URL" for http:// and https:// URLs (exact, case-sensitive
// prefixes) and returns at once; anything else is ignored silently. The
// launcher is waited for and reaped on a thread of a task group, so no zombie
// stays. A launcher that cannot be started is logged as "[HATA] Tarayıcı
// açılamadı: ..."; one that ends with a failure (no browser could be
// started) as "[tray] Tarayıcı açılamadı: xdg-open exit status N", and a
// running tray tells the user in a notification.
void openBrowser(const std::string& url);

}  // namespace qf
