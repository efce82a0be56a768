// The tray's "c_" entry points (desktop/native_module.h) on
// libayatana-appindicator3: a StatusNotifierItem with a GTK menu exported
// over D-Bus. Without a tray host on the bus the indicator registers as soon
// as one appears. Desktop notifications go out on the same bus.
#pragma once

#include <stddef.h>

#include "desktop/native_module.h"

namespace qf::indicator {

qf_tray* trayNew(const char* id);
void trayFree(qf_tray* tray);
void trayRun(qf_tray* tray, qf_callback onReady, qf_callback onExit, void* data);
void traySetIcon(qf_tray* tray, const void* bytes, size_t size);
void traySetTooltip(qf_tray* tray, const char* text);
qf_tray_item* trayAddItem(qf_tray* tray, const char* title, const char* tooltip, qf_callback onClick, void* data);
void trayAddSeparator(qf_tray* tray);
void trayItemSetVisible(qf_tray_item* item, int visible);
void trayQuit(qf_tray* tray);
void trayAfterIconPlaced(qf_tray* tray, qf_callback fn, void* data, qf_free freeData);
void trayProbeHost(qf_tray* tray, qf_answer answer, void* data, qf_free freeData);
void trayNotify(qf_tray* tray, const char* summary, const char* body, const char* actionLabel, qf_callback onAction,
                void* data, qf_free freeData);

}  // namespace qf::indicator
