// Desktop notifications through org.freedesktop.Notifications, straight on
// GDBus: one call and two signals are all the tray needs. GTK thread only.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "desktop/native/bus_calls.h"

namespace qf {

class DesktopNotifier {
 public:
  explicit DesktopNotifier(BusCalls& calls) : calls_(calls) {}
  ~DesktopNotifier() { close(); }
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Shows summary and body with one action button labelled actionLabel;
  // choosing it, or clicking the notification, runs onAction. Without a
  // notification service nothing is shown and nothing is said.
  void show(const std::string& summary, const std::string& body, const std::string& actionLabel,
            std::function<void()> onAction);

  // Stops listening; actions chosen later do nothing.
  void close();

 private:
  static void onSignal(GDBusConnection*, const char* sender, const char* path, const char* iface,
                       const char* signal, GVariant* params, gpointer self);

  BusCalls& calls_;
  guint subscription_ = 0;
  // Actions of the notifications shown and not yet closed, by their ids.
  std::map<guint32, std::function<void()>> actions_;
};

}  // namespace qf
