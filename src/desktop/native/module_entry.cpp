// The module's one exported symbol and the C operations behind its table
// (desktop/native_module.h): the tray's over IndicatorTray, the popup's over
// the native layer.
#include <gtk/gtk.h>

#include <memory>

#include "desktop/native/core_entry_points.h"
#include "desktop/native/indicator_tray.h"
#include "desktop/native/popup_native.h"
#include "desktop/native/single_instance.h"

struct qf_tray {
  explicit qf_tray(const char* id) : impl(id) {}
  qf::IndicatorTray impl;
};

namespace {

qf::TrayItem* itemOf(qf_tray_item* item) { return reinterpret_cast<qf::TrayItem*>(item); }

// A callback and its data as the program handed them; the data is freed when
// the last copy of the callback goes, whether it ran or not.
struct Callback {
  Callback(qf_callback fn, void* data, qf_free free) : fn(fn), data(data), free(free) {}
  ~Callback() {
    if (free) free(data);
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  qf_callback fn;
  void* data;
  qf_free free;
};

int openDisplay() { return gtk_init_check(nullptr, nullptr) ? 1 : 0; }

qf_tray* trayNew(const char* id) { return new qf_tray(id); }
void trayFree(qf_tray* tray) { delete tray; }

void trayRun(qf_tray* tray, qf_callback onReady, qf_callback onExit, void* data) {
  tray->impl.run([onReady, data] { onReady(data); }, [onExit, data] { onExit(data); });
}

void traySetIcon(qf_tray* tray, const void* bytes, size_t size) {
  tray->impl.setIcon(std::string_view(static_cast<const char*>(bytes), size));
}

void traySetTooltip(qf_tray* tray, const char* text) { tray->impl.setTooltip(text); }

qf_tray_item* trayAddItem(qf_tray* tray, const char* title, const char* tooltip, qf_callback onClick, void* data) {
  qf::TrayItem* item = tray->impl.addItem(title, tooltip);
  item->onClicked([onClick, data] { onClick(data); });
  return reinterpret_cast<qf_tray_item*>(item);
}

void trayAddSeparator(qf_tray* tray) { tray->impl.addSeparator(); }

void trayItemSetVisible(qf_tray_item* item, int visible) {
  if (visible)
    itemOf(item)->show();
  else
    itemOf(item)->hide();
}

void trayQuit(qf_tray* tray) { tray->impl.quit(); }

void trayAfterIconPlaced(qf_tray* tray, qf_callback fn, void* data, qf_free free) {
  auto cb = std::make_shared<Callback>(fn, data, free);
  tray->impl.afterIconPlaced([cb] { cb->fn(cb->data); });
}

void trayProbeHost(qf_tray* tray, qf_answer answer, void* data, qf_free free) {
  auto cb = std::make_shared<Callback>(nullptr, data, free);
  tray->impl.probeHost([cb, answer](bool seen) { answer(seen ? 1 : 0, cb->data); });
}

void trayNotify(qf_tray* tray, const char* summary, const char* body, const char* actionLabel, qf_callback onAction,
                void* data, qf_free free) {
  auto cb = std::make_shared<Callback>(onAction, data, free);
  tray->impl.notify(summary, body, actionLabel, [cb] { cb->fn(cb->data); });
}

const qf_desktop_module module = {
    sizeof(qf_desktop_module),
    QF_DESKTOP_INTERFACE_VERSION,
    openDisplay,
    trayNew,
    trayFree,
    trayRun,
    traySetIcon,
    traySetTooltip,
    trayAddItem,
    trayAddSeparator,
    trayItemSetVisible,
    trayQuit,
    trayAfterIconPlaced,
    trayProbeHost,
    trayNotify,
    popup_native_init,
    popup_native_toggle,
    popup_native_hide,
    popup_native_set_tooltip,
    single_instance_claim,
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
