// The tray facility: an indicator icon with a menu, as the menu loop sees it.
// The real one is the desktop module's tray (native/indicator_tray.h), seen
// through its C table (module_tray.h); tests use a fake. Every operation but
// setTooltip may be called from any thread.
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
  // indicator exists (the real one from its loop; onReady must not block),
  // runs the main loop on the calling thread until quit(), then calls onExit
  // and returns.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // The program's icon: the icon theme's, by name, when the theme has one;
  // else the picture given (any format gdk-pixbuf reads).
  virtual void setIcon(std::string_view imageBytes) = 0;
  // On the toolkit's thread only: every tooltip comes there through
  // nativeSetTooltip (popup.h) and go_systray_set_tooltip.
  virtual void setTooltip(const std::string& text) = 0;
  // Appends an item; the facility keeps it alive as long as itself.
  virtual TrayItem* addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;
  // Ends the main loop; later calls do nothing.
  virtual void quit() = 0;

  // Runs fn on the toolkit's thread once a tray host has taken the
  // indicator, or after a short wait when none does: work that would hold
  // that thread up goes after the icon is on the panel. Never after run().
  virtual void afterIconPlaced(std::function<void()> fn) = 0;
  // Asks whether the icon can be seen anywhere (a tray host on the session
  // bus, or a legacy system tray on the screen); answer runs on the
  // toolkit's thread, never after run().
  virtual void probeHost(std::function<void(bool seen)> answer) = 0;
  // Shows a desktop notification with one action; onAction runs on the
  // toolkit's thread when the user chooses it, never after run(), and the
  // notification is taken back when run() ends. With an empty actionLabel it
  // has no action and stays after run() until the user closes it. Without a
  // notification service nothing is shown.
  virtual void notify(const std::string& summary, const std::string& body, const std::string& actionLabel,
                      std::function<void()> onAction) = 0;
};

// The facility that tooltips from the native layer reach
// (go_systray_set_tooltip); nullptr when no tray runs.
void setActiveTray(TrayFacility* tray);
// Runs fn with the active facility, if any, while it cannot go away.
void withActiveTray(const std::function<void(TrayFacility&)>& fn);

}  // namespace qf
