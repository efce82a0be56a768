#include "desktop/popup.h"

#include "desktop/desktop_module.h"
#include "desktop/native_module.h"
#include "desktop/tray_facility.h"

namespace qf {

void initNativePopup(const std::string& url) {
  if (const qf_desktop_module* m = desktopModule()) m->c_init_popup(desktopPopup(), url.c_str());
}

void toggleNativePopup() {
  if (const qf_desktop_module* m = desktopModule()) m->c_toggle_popup(desktopPopup());
}

void hideNativePopup() {
  if (const qf_desktop_module* m = desktopModule()) m->c_hide_popup(desktopPopup());
}

void nativeSetTooltip(const std::string& text) {
  if (const qf_desktop_module* m = desktopModule()) m->c_set_tooltip_safe(text.c_str());
}

}  // namespace qf

extern "C" void go_systray_set_tooltip(const char* text) {
  std::string copy = text ? text : "";
  qf::withActiveTray([&](qf::TrayFacility& tray) { tray.setTooltip(copy); });
}
