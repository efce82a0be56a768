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

  // Shows summary and body with the picture at iconFile (a PNG's path or an
  // icon theme's name; none when empty) and, when actionLabel is not empty, one action button labelled
  // actionLabel whose choice runs onAction. It stays until the user closes
  // it or withdrawAll() takes it back: a user without a tray has no other
  // trace of the program. One without an action only tells something that
  // holds after the program has gone, and is never taken back. Without a
  // notification service nothing is shown and nothing is said.
  void show(const std::string& summary, const std::string& body, const std::string& iconFile,
            const std::string& actionLabel, std::function<void()> onAction);

  // Takes back every notification still shown (a tray host came, so the
  // icon says it all now).
  void withdrawAll();

  // Takes back every notification shown or still on its way, waiting for the
  // service to have heard (the program is ending; GTK thread, outside its
  // main loop), and stops listening; actions chosen later do nothing.
  void close();

 private:
  static void onSignal(GDBusConnection*, const char* sender, const char* path, const char* iface,
                       const char* signal, GVariant* params, gpointer self);

  BusCalls& calls_;
  guint subscription_ = 0;
  // The notifications shown and not yet closed, with their actions (empty
  // for none), by their ids.
  std::map<guint32, std::function<void()>> shown_;
  // Notify calls not yet answered, and how often everything was taken back.
  int notifying_ = 0;
  unsigned withdrawals_ = 0;
};

}  // namespace qf
