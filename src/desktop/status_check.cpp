#include <chrono>
#include <mutex>

#include "base/log.h"
#include "desktop/popup.h"
#include "desktop/tray.h"

namespace qf {

const char* const kTooltipNotAuthenticated = "Quillfen Toolbox · Kimlik doğrulanmadı";

namespace {
// Admits one status check at a time; a check that finds it taken is dropped,
// so a slow server never piles checks up.
std::mutex checkMu;
}  // namespace

void checkAndNotify(Client& client, const Context& ctx) {
  if (!client.HasToken()) return;
  std::unique_lock<std::mutex> admitted(checkMu, std::try_to_lock);
  if (!admitted.owns_lock()) return;

  Context deadline = ctx.withTimeout(std::chrono::seconds(4));
  CheckResult r = client.CheckConnection(deadline);
  if (r.err) {
    nativeSetTooltip("Quillfen Toolbox · Sunucuya ulaşılamıyor");
    logLine("[tray] sunucu hatası: " + r.err.text());
  } else if (r.connected && r.authenticated) {
    nativeSetTooltip("Quillfen Toolbox · Bağlı (Doğrulandı)");
  } else if (r.connected) {
    nativeSetTooltip(kTooltipNotAuthenticated);
  }
  deadline.cancel();
}

}  // namespace qf
