/* The popup's right-click: no menu of the web view's own (Back, Reload,
 * "Save Image As" and the like have no place in a panel), except cut, copy
 * and paste in a text field. GTK thread only. */
#pragma once

#include <gtk/gtk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connects the view's "context-menu" signal. `webkit` is the opened WebKitGTK
 * library, in which the menu functions are looked up; without them every
 * menu is refused. */
void popup_context_menu_install(void* webkit, GtkWidget* view);

/* A text field's menu of this view is on screen (it takes the popup's focus
 * while it is). */
gboolean popup_context_menu_shown(GtkWidget* view);

#ifdef __cplusplus
}
#endif
