#include "desktop/popup.h"

#include "desktop/popup_native.h"
#include "desktop/tray_facility.h"

namespace qf {

void initNativePopup(const std::string& url) { c_init_popup(url.c_str()); }

void nativeSetTooltip(const std::string& text) { c_set_tooltip_safe(text.c_str()); }

}  // namespace qf

extern "C" void go_systray_set_tooltip(const char* text) {
  std::string copy = text ? text : "";
  qf::withActiveTray([&](qf::TrayFacility& tray) { tray.setTooltip(copy); });
}
