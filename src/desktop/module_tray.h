// The tray facility of the desktop module, seen through its C table
// (native_module.h) as the TrayFacility that the tray run drives: the one
// implementation of TrayFacility outside the tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/native_module.h"
#include "desktop/tray_facility.h"

namespace qf {

class ModuleTray : public TrayFacility {
 public:
  ModuleTray(const qf_desktop_module& module, const std::string& id);
  ~ModuleTray() override;

  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(std::string_view imageBytes) override;
  void setTooltip(const std::string& text) override;
  TrayItem* addItem(const std::string& title, const std::string& tooltip) override;
  void addSeparator() override;
  void quit() override;
  void afterIconPlaced(std::function<void()> fn) override;
  void probeHost(std::function<void(bool seen)> answer) override;
  void notify(const std::string& summary, const std::string& body, const std::string& actionLabel,
              std::function<void()> onAction) override;

 private:
  const qf_desktop_module& m_;
  qf_tray* tray_;
  std::function<void()> onReady_, onExit_;
  std::mutex itemsMu_;
  std::vector<std::unique_ptr<TrayItem>> items_;
};

}  // namespace qf
