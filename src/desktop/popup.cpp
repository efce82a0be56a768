/*
 * Forwards popup and tooltip calls to the desktop module, looked up anew on each call; without one
 * they do nothing. Tooltips come back from the module through go_systray_set_tooltip, which passes
 * them to the active tray, if any.
 */
#include "desktop/popup.h"

#include "desktop/desktop_module.h"
#include "desktop/native_module.h"
#include "desktop/tray_facility.h"

namespace qf {

void initNativePopup(const std::string& url) { c_init_popup(url.c_str()); }

void nativeSetTooltip(const std::string& text) { c_set_tooltip_safe(text.c_str()); }

}  // namespace qf

extern "C" {

void c_init_popup(const char* url) {
  if (const qf_desktop_module* m = qf::desktopModule()) m->c_init_popup(url);
}

void c_toggle_popup(void) {
  if (const qf_desktop_module* m = qf::desktopModule()) m->c_toggle_popup();
}

void c_hide_popup(void) {
  if (const qf_desktop_module* m = qf::desktopModule()) m->c_hide_popup();
}

void c_set_tooltip_safe(const char* text) {
  if (const qf_desktop_module* m = qf::desktopModule()) m->c_set_tooltip_safe(text);
}

void go_systray_set_tooltip(const char* text) {
  // Null becomes an empty tooltip, since a std::string must not be built from a null pointer.
  std::string copy = text ? text : "";
  qf::withActiveTray([&](qf::TrayFacility& tray) { tray.setTooltip(copy); });
}

}  // extern "C"
