#include "desktop/tray_facility.h"

namespace qf {

void TrayItem::onClicked(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  onClicked_ = std::move(fn);
}

// Called under the lock, so that once onClicked(nullptr) has returned no
// click reaches the old listener any more.
void TrayItem::notifyClicked() {
  std::lock_guard<std::mutex> lk(mu_);
  if (onClicked_) onClicked_();
}

namespace {
std::mutex activeTrayMu;
TrayFacility* activeTray = nullptr;
}  // namespace

void setActiveTray(TrayFacility* tray) {
  std::lock_guard<std::mutex> lk(activeTrayMu);
  activeTray = tray;
}

void withActiveTray(const std::function<void(TrayFacility&)>& fn) {
  std::lock_guard<std::mutex> lk(activeTrayMu);
  if (activeTray) fn(*activeTray);
}

}  // namespace qf
