/*
 * Guards the pointer to the active tray with one mutex.
 */
#include "desktop/tray_facility.h"

namespace qf {

namespace {
std::mutex activeTrayMu;
TrayFacility* activeTray = nullptr;
}  // namespace

void setActiveTray(TrayFacility* tray) {
  std::lock_guard<std::mutex> lk(activeTrayMu);
  activeTray = tray;
}

// The lock is held while fn runs, so setActiveTray(nullptr) waits for it; fn must call neither
// function, as the mutex is not recursive.
void withActiveTray(const std::function<void(TrayFacility&)>& fn) {
  std::lock_guard<std::mutex> lk(activeTrayMu);
  if (activeTray) fn(*activeTray);
}

}  // namespace qf
