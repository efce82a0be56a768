/*
 * Holds a single refused user name under a mutex, so threads can set, read and clear it; an empty
 * name means none.
 */
#include "panel/panel_keyring.h"

namespace qf {

void PanelKeyring::noteRefused(const std::string& username) {
  std::lock_guard<std::mutex> lock(refusedMu_);
  refusedUser_ = username;
}

std::string PanelKeyring::refusedUser() const {
  std::lock_guard<std::mutex> lock(refusedMu_);
  return refusedUser_;
}

void PanelKeyring::clearRefused() {
  std::lock_guard<std::mutex> lock(refusedMu_);
  refusedUser_.clear();
}

}  // namespace qf
