/*
 * Follows a file drop through GTK's three steps: accept the motion, ask for the URI list on drop,
 * and pass the paths on when the data arrives. Paths reach the core one by one, and a commit
 * closes the batch.
 */
#include "desktop/native/drop_native.h"

#include <string.h>

#include "desktop/native/core_entry_points.h"

static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer data) {
  /* The view is registered without GTK's default drag behaviour, so the handler has to report the
     accepted action itself. */
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                             gpointer data) {
  GdkAtom uri_list = gdk_atom_intern("text/uri-list", FALSE);
  native_core->go_native_drop_event("[GTK drag-drop] yakalandi, text/uri-list isteniyor");
  /* Only a request: the data comes later, in on_drag_data_received, which also finishes the drag. */
  gtk_drag_get_data(widget, context, uri_list, time);
  return TRUE;
}

char* drop_uri_decode_file(const char* uri) {
  if (strlen(uri) <= 6 || strncmp(uri, "file://", 7) != 0) return NULL;
  return g_uri_unescape_string(uri + 7, NULL);
}

static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  GtkSelectionData* selection, guint info, guint time, gpointer data) {
  gchar* target_name = gdk_atom_name(gtk_selection_data_get_target(selection));
  gint length = gtk_selection_data_get_length(selection);
  gchar** uris = gtk_selection_data_get_uris(selection);
  /* uris is NULL when the selection holds no URI list; n is then 0, and neither the loop nor the
     commit runs. */
  int n = uris ? (int)g_strv_length(uris) : 0;

  gchar* diag = g_strdup_printf("[GTK data] target=%s len=%u uris=%d", target_name ? target_name : "?",
                                (unsigned)length, n);
  g_free(target_name);
  native_core->go_native_drop_event(diag);
  g_free(diag);

  for (int i = 0; i < n; i++) {
    char* path = drop_uri_decode_file(uris[i]);
    if (path) {
      native_core->go_native_drop_add_path(path);
      g_free(path);
    } else {
      native_core->go_native_drop_add_path(uris[i]);
    }
  }
  if (n > 0) native_core->go_native_drop_commit();

  g_strfreev(uris);
  gtk_drag_finish(context, TRUE, FALSE, time);
}

void drop_bridge_install(GtkWidget* view) {
  static GtkTargetEntry uri_list_target = {(gchar*)"text/uri-list", 0, 0};
  /* Flags of 0 leave status, data request and finish to the handlers connected below. */
  gtk_drag_dest_set(view, 0, &uri_list_target, 1, GDK_ACTION_COPY);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), NULL);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), NULL);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), NULL);
}
