/* The popup's native layer: GTK and WebKitGTK, called on the GTK thread only.
 * These are the module's implementations of the "c_" entry points
 * (native_module.h): each may be called from any thread, copies its string
 * argument, queues the work with g_idle_add and returns at once. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void popup_native_init(const char* url);
void popup_native_toggle(void);
void popup_native_hide(void);
/* Shows the popup and raises it, whether it was hidden or not (a second
 * start of the program asks for this). */
void popup_native_show(void);
void popup_native_set_tooltip(const char* text);

#ifdef __cplusplus
}
#endif
