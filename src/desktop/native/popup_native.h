/* The popup's native layer: GTK and WebKitGTK, called on the GTK thread only.
 * These are the module's "c_" entry points of the popup (native_module.h):
 * each may be called from any thread, copies its string argument, queues the
 * work with g_idle_add and returns at once. */
#pragma once

#include "desktop/native_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A popup not yet built; it is built, hidden, by the first init or toggle
 * that finds WebKitGTK. */
qf_popup* popup_native_new(void);
void popup_native_init(qf_popup* popup, const char* url);
void popup_native_toggle(qf_popup* popup);
void popup_native_hide(qf_popup* popup);
/* Shows the popup and raises it, whether it was hidden or not (a second
 * start of the program asks for this). */
void popup_native_show(qf_popup* popup);
/* The tooltip's hand-off: comes back on the GTK thread as the core's
 * go_systray_set_tooltip. */
void popup_native_set_tooltip(const char* text);

#ifdef __cplusplus
}
#endif
