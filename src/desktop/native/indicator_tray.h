// The tray facility on libayatana-appindicator3: a StatusNotifierItem with a
// GTK menu exported over D-Bus. Without a tray host on the bus the indicator
// registers as soon as one appears. Desktop notifications go out on the same
// bus.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/tray_facility.h"

namespace qf {

class IndicatorTray : public TrayFacility {
 public:
  // id names the indicator on the bus ("quillfen-toolbox").
  explicit IndicatorTray(std::string id);
  ~IndicatorTray() override;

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

  struct State;  // the GTK side; touched on the GTK thread only

 private:
  std::string id_;
  std::shared_ptr<State> state_;
  std::mutex itemsMu_;
  std::vector<std::unique_ptr<TrayItem>> items_;
  std::atomic<bool> quitRequested_{false};
};

}  // namespace qf
