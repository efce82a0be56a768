/* The popup's native entry points as the core calls them, and the core's
 * entry point that the native layer calls back. The native layer lives in the
 * desktop module (desktop_module.h); while none is loaded, as in headless
 * mode, there is no popup and the "c_" entry points do nothing. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Callable from any thread; each copies its string argument, queues the work
 * onto the GTK thread and returns at once. */
void c_init_popup(const char* url);
void c_toggle_popup(void);
void c_hide_popup(void);
void c_set_tooltip_safe(const char* text);

/* Implemented by the core: sets the tray icon's tooltip (GTK thread). */
void go_systray_set_tooltip(const char* text);

#ifdef __cplusplus
}
#endif
