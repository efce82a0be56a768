// Opens web addresses in the user's desktop browser.
#pragma once

#include <string>

namespace qf {

// Starts "xdg-open URL" for http:// and https:// URLs (exact, case-sensitive
// prefixes) without waiting for it; anything else is ignored silently. The
// launcher is reaped, so no zombie stays. A launcher that cannot be started
// is logged as "[HATA] Tarayıcı açılamadı: ...".
void openBrowser(const std::string& url);

}  // namespace qf
