// The tray facility: an indicator icon with a menu, as the menu loop sees it.
// The real one (native/indicator_tray.h, in the desktop module) sits on
// libayatana-appindicator3 and GTK; tests use a fake. Every operation may be
// called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qf {

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // The item disappears from, or reappears in, the menu at its place.
  virtual void hide() = 0;
  virtual void show() = 0;

  // The click notification. fn runs on the toolkit's thread for every click
  // and must return at once; whoever listens decides whether a click that
  // comes while it is busy is kept (the menu loop drops it).
  void onClicked(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    onClicked_ = std::move(fn);
  }

 protected:
  // Called under the lock, so that once onClicked(nullptr) has returned no
  // click reaches the old listener any more.
  void notifyClicked() {
    std::lock_guard<std::mutex> lk(mu_);
    if (onClicked_) onClicked_();
  }

 private:
  std::mutex mu_;
  std::function<void()> onClicked_;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Initialises the toolkit, shows the indicator, calls onReady once the
  // indicator exists, runs the main loop on the calling thread until quit(),
  // then calls onExit and returns.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void setIcon(std::string_view imageBytes) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Appends an item; the facility keeps it alive as long as itself.
  virtual TrayItem* addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;
  // Ends the main loop; later calls do nothing.
  virtual void quit() = 0;
};

// The facility that tooltips from the native layer reach
// (go_systray_set_tooltip); nullptr when no tray runs.
void setActiveTray(TrayFacility* tray);
// Runs fn with the active facility, if any, while it cannot go away.
void withActiveTray(const std::function<void(TrayFacility&)>& fn);

}  // namespace qf
