// The module's one exported symbol: takes the core's entry points and hands
// back the module's operations (desktop/native_module.h).
#include <gtk/gtk.h>

#include "desktop/native/core_entry_points.h"
#include "desktop/native/indicator_tray.h"
#include "desktop/native/popup_native.h"
#include "desktop/native/single_instance.h"

namespace {

int openDisplay() { return gtk_init_check(nullptr, nullptr) ? 1 : 0; }

qf_tray_facility* newTray(const char* id) { return new qf::IndicatorTray(id); }

const qf_desktop_module module = {
    openDisplay,
    newTray,
    popup_native_init,
    popup_native_toggle,
    popup_native_hide,
    popup_native_set_tooltip,
    single_instance_claim,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qf_desktop_module* QF_DESKTOP_MODULE_ENTRY_NAME(
    const qf_core_entry_points* core) {
  native_core = core;
  return &module;
}
