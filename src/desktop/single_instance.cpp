#include "desktop/single_instance.h"

#include "desktop/desktop_module.h"

namespace qf {

TrayInstance claimTrayInstance() {
  const qf_desktop_module* m = desktopModule();
  if (!m) return TrayInstance::first;
  int claim = m->c_claim_instance(desktopPopup());
  if (claim > 0) return TrayInstance::first;
  return claim == 0 ? TrayInstance::askedOther : TrayInstance::otherSilent;
}

}  // namespace qf
