/* The GTK side of the drop bridge: catches files dropped on the popup's web
 * view and hands their local paths to the core (drop_bridge.h). GTK thread
 * only. */
#pragma once

#include <gtk/gtk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the view a drop destination for "text/uri-list" and connects the
 * three drag handlers. */
void drop_bridge_install(GtkWidget* view);

/* The local path named by a "file://" URI, percent-decoded (free with
 * g_free); NULL for other schemes and for escapes that do not decode, in
 * which case the caller passes the URI on unchanged. */
char* drop_uri_decode_file(const char* uri);

#ifdef __cplusplus
}
#endif
