/* The popup's native layer: GTK and WebKitGTK, called on the GTK thread only.
 * Every entry point may be called from any thread; it copies its string
 * argument, queues the work with g_idle_add and returns at once. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void c_init_popup(const char* url);
void c_toggle_popup(void);
void c_hide_popup(void);
void c_set_tooltip_safe(const char* text);

/* Implemented by the core: sets the tray icon's tooltip (GTK thread). */
void go_systray_set_tooltip(const char* text);

#ifdef __cplusplus
}
#endif
