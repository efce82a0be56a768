// The module's one exported symbol and its table of "c_" entry points
// (desktop/native_module.h), straight from the tray's and the popup's GTK
// state.
#include <gtk/gtk.h>

#include "desktop/native/core_entry_points.h"
#include "desktop/native/indicator_tray.h"
#include "desktop/native/popup_native.h"
#include "desktop/native/single_instance.h"

namespace {

int openDisplay() { return gtk_init_check(nullptr, nullptr) ? 1 : 0; }

namespace tray = qf::indicator;

// By name, so that two entries of one signature cannot change places unseen.
const qf_desktop_module module = {
    .size = sizeof(qf_desktop_module),
    .version = QF_DESKTOP_INTERFACE_VERSION,
    .c_open_display = openDisplay,
    .c_tray_new = tray::trayNew,
    .c_tray_free = tray::trayFree,
    .c_tray_run = tray::trayRun,
    .c_tray_set_icon = tray::traySetIcon,
    .c_tray_set_tooltip = tray::traySetTooltip,
    .c_tray_add_item = tray::trayAddItem,
    .c_tray_add_separator = tray::trayAddSeparator,
    .c_tray_item_set_visible = tray::trayItemSetVisible,
    .c_tray_quit = tray::trayQuit,
    .c_tray_after_icon_placed = tray::trayAfterIconPlaced,
    .c_tray_probe_host = tray::trayProbeHost,
    .c_tray_notify = tray::trayNotify,
    .c_popup_new = popup_native_new,
    .c_init_popup = popup_native_init,
    .c_toggle_popup = popup_native_toggle,
    .c_hide_popup = popup_native_hide,
    .c_set_tooltip_safe = popup_native_set_tooltip,
    .c_claim_instance = single_instance_claim,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qf_desktop_module* QF_DESKTOP_MODULE_ENTRY_NAME(
    const qf_core_entry_points* core) {
  // A program of another build would call us through a table we cannot read;
  // it refuses this module when it sees our table, so ours is returned anyway.
  if (core && core->size == sizeof(qf_core_entry_points) && core->version == QF_DESKTOP_INTERFACE_VERSION)
    native_core = core;
  return &module;
}
