/*
 * Decides whether a tray icon could be seen: a D-Bus property read comes first, and only a null,
 * non-boolean or false answer leads to the X11 selection check, made inside the reply callback.
 */
#include "desktop/native/tray_host_probe.h"

#include <gdk/gdkx.h>

#include <string>

namespace qf {

namespace {
constexpr int kWatcherReplyLimitMs = 2000;
}

bool legacyTrayOnScreen() {
  GdkDisplay* display = gdk_display_get_default();
  // Tray selections exist only on X11, so any other display backend ends here, before the Xlib
  // calls that need an X display.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  // The selection is per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

void probeTrayHost(BusCalls& calls, std::function<void(bool seen)> answer) {
  calls.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
             G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherReplyLimitMs,
             [answer = std::move(answer)](GVariant* reply) {
               bool hostOnBus = false;
               if (reply) {
                 GVariant* value = nullptr;
                 g_variant_get(reply, "(v)", &value);
                 // The property arrives inside a variant of any type, and reading a non-boolean as
                 // one would be a GLib error.
                 hostOnBus = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                 g_variant_unref(value);
               }
               answer(hostOnBus || legacyTrayOnScreen());
             });
}

}  // namespace qf
