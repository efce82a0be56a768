/* The popup window and its web view. WebKitGTK is opened at run time, so the
 * program starts (without a popup) on machines that lack it. Every GTK call
 * happens in the do_* functions, which the entry points queue onto the GTK
 * main loop. */
#include "desktop/native/popup_native.h"

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "desktop/native/core_entry_points.h"
#include "desktop/native/drop_native.h"
#include "desktop/native/popup_context_menu.h"
#include "desktop/native/popup_position.h"

typedef GtkWidget* (*webkit_web_view_new_fn)(void);
typedef void (*webkit_web_view_load_uri_fn)(GtkWidget* view, const char* uri);
typedef void* (*webkit_web_view_get_settings_fn)(GtkWidget* view);
typedef void (*webkit_settings_set_enable_javascript_fn)(void* settings, gboolean enabled);
typedef void (*webkit_web_view_set_background_color_fn)(GtkWidget* view, const GdkRGBA* rgba);

/* The page's own background (--bg-main). The window and the view paint it
 * until the page itself is drawn, so a first show never flashes the theme's
 * light grey box. */
static const char page_background_css[] = "window { background-color: #0c051a; }";
static const GdkRGBA page_background = {12 / 255.0, 5 / 255.0, 26 / 255.0, 1.0};

/* The library, opened once for the process and shared by every popup. */
static void* webkit_handle;
static webkit_web_view_new_fn p_webkit_web_view_new;
static webkit_web_view_load_uri_fn p_webkit_web_view_load_uri;
static webkit_web_view_get_settings_fn p_webkit_web_view_get_settings;
static webkit_settings_set_enable_javascript_fn p_webkit_settings_set_enable_javascript;
static webkit_web_view_set_background_color_fn p_webkit_web_view_set_background_color;

/* The WebKitGTK builds for GTK 3. The GTK 4 build ("libwebkitgtk-6.0.so.4")
 * is deliberately absent: loading it into this GTK 3 process makes GTK abort
 * the whole program instead of merely going without a popup. */
static const char* const webkit_libraries[] = {
    "libwebkit2gtk-4.1.so.0",
    "libwebkit2gtk-4.0.so.37",
};

static gboolean load_webkit(void) {
  if (p_webkit_web_view_new) return TRUE;
  void* handle = NULL;
  for (size_t i = 0; i < G_N_ELEMENTS(webkit_libraries) && !handle; i++)
    handle = dlopen(webkit_libraries[i], RTLD_LAZY);
  if (!handle) return FALSE;

  webkit_web_view_new_fn view_new = (webkit_web_view_new_fn)dlsym(handle, "webkit_web_view_new");
  webkit_web_view_load_uri_fn load_uri = (webkit_web_view_load_uri_fn)dlsym(handle, "webkit_web_view_load_uri");
  if (!view_new || !load_uri) {
    dlclose(handle);
    return FALSE;
  }
  webkit_handle = handle;
  p_webkit_web_view_load_uri = load_uri;
  p_webkit_web_view_get_settings = (webkit_web_view_get_settings_fn)dlsym(handle, "webkit_web_view_get_settings");
  p_webkit_settings_set_enable_javascript =
      (webkit_settings_set_enable_javascript_fn)dlsym(handle, "webkit_settings_set_enable_javascript");
  p_webkit_web_view_set_background_color =
      (webkit_web_view_set_background_color_fn)dlsym(handle, "webkit_web_view_set_background_color");
  p_webkit_web_view_new = view_new;
  return TRUE;
}

static void position_popup(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : NULL;
  popup_rect geom;
  int tx, ty;
  if (monitor) {
    GdkRectangle r, w;
    gdk_monitor_get_geometry(monitor, &r);
    gdk_monitor_get_workarea(monitor, &w);
    popup_rect m = {r.x, r.y, r.width, r.height};
    popup_rect area = {w.x, w.y, w.width, w.height};
    popup_target_for(&m, &area, &geom, &tx, &ty);
  } else {
    popup_target_for(NULL, NULL, &geom, &tx, &ty);
  }
  char line[160];
  popup_pos_line(line, sizeof line, &geom, tx, ty);
  fputs(line, stderr);
  gtk_window_move(GTK_WINDOW(window), tx, ty);
}

static gboolean on_popup_delete(GtkWidget* widget, GdkEvent* event, gpointer data) {
  gtk_widget_hide(widget);
  return TRUE;  /* keep the window and its page alive */
}

/* Composited rendering makes the first show wait a second or more for the
 * compositor to come up, showing nothing of the page meanwhile; this small,
 * still page draws at once without it. The value is looked up by its name,
 * as its number differs between WebKitGTK releases. */
static void render_without_compositing(void* settings) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(settings), "hardware-acceleration-policy");
  if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return;
  GEnumValue* never = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, "never");
  if (never) g_object_set(settings, "hardware-acceleration-policy", never->value, NULL);
}

/* Shown on a request from the menu or another start, with no input event of
 * ours to show for it: the server's current time tells the window manager
 * that the request is fresh, so that it hands the popup the focus instead of
 * leaving it with, or giving it back to, the window that had it. */
static void present_now(GtkWindow* window) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  gtk_window_present_with_time(window, w && GDK_IS_X11_WINDOW(w) ? gdk_x11_get_server_time(w) : GDK_CURRENT_TIME);
}

/* ---- hiding as a popup does -------------------------------------------------
 * Escape and a click elsewhere hide the popup. A click elsewhere is seen as
 * the window losing the focus; it hides the popup only once no button is held
 * (a press in a file manager may be the start of a drag onto the popup), the
 * page's file chooser and a text field's menu are not open and no drag has
 * come over it since.
 * Clicking the tray menu's toggle to close the popup also takes the focus
 * away first: a toggle that follows that at once leaves the popup hidden
 * instead of showing it again.
 *
 * When the file chooser closes, or a drop onto the popup has been taken, the
 * window manager leaves the focus with, or gives it to, another program's
 * window, although the user is still at the popup: the popup takes the focus
 * back, so that Escape reaches it and the next click elsewhere is seen. */

enum { OUTSIDE_CHECK_MS = 100, REFOCUS_AFTER_DROP_MS = 150 };
static const gint64 toggle_after_outside_hide_us = 1500000;
/* How long after the file chooser closed a loss of focus is still the
 * window manager handing the focus on. */
static const gint64 chooser_handoff_us = 1000000;

/* Everything of one popup; touched on the GTK thread only, but for `url`. */
struct qf_popup {
  GtkWidget* window; /* null until built, never destroyed */
  GtkWidget* webview;
  /* A toggle may build the popup before its address has come (the build
   * waits for the tray icon); the page is then loaded when the address
   * arrives. */
  gboolean page_loaded;

  /* Written by c_init_popup on the caller's thread, read on the GTK thread. */
  GMutex url_mu;
  char* url;

  guint outside_check_source;
  gint64 focus_lost_us;
  gint64 drag_seen_us;
  gint64 outside_hide_focus_lost_us;
  gboolean chooser_open;
  gint64 chooser_closed_us;
};

/* c_init_popup's queued work: the popup and a copy of the address. */
typedef struct {
  qf_popup* popup;
  char* url;
} popup_request;

/* Asked of the X server's core pointer, which tells the buttons held down in
 * any program's window, not only in ours. */
static gboolean pointer_button_held(void) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return FALSE;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window root, child;
  int rx, ry, wx, wy;
  unsigned int mask = 0;
  if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask)) return FALSE;
  return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

static gboolean check_click_outside(gpointer data) {
  qf_popup* p = data;
  if (!p->window || !gtk_widget_get_visible(p->window) || gtk_window_is_active(GTK_WINDOW(p->window)) ||
      p->drag_seen_us > p->focus_lost_us) {
    p->outside_check_source = 0;
    return G_SOURCE_REMOVE;
  }
  if (pointer_button_held() || p->chooser_open || (p->webview && popup_context_menu_shown(p->webview)))
    return G_SOURCE_CONTINUE;
  gtk_widget_hide(p->window);
  p->outside_hide_focus_lost_us = p->focus_lost_us;
  p->outside_check_source = 0;
  return G_SOURCE_REMOVE;
}

/* Without a window manager that hands the focus out on clicks, the focus
 * follows the pointer, and its loss says nothing of a click elsewhere. */
static gboolean focus_moves_on_clicks(GtkWidget* widget) {
  GdkScreen* screen = gtk_widget_get_screen(widget);
  return screen && GDK_IS_X11_SCREEN(screen) &&
         gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

static void stop_click_outside_check(qf_popup* p) {
  if (p->outside_check_source) g_source_remove(p->outside_check_source);
  p->outside_check_source = 0;
}

static gboolean on_popup_focus_out(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
  qf_popup* p = data;
  /* Hiding the popup takes its focus away too. */
  if (!gtk_widget_get_visible(widget) || !focus_moves_on_clicks(widget)) return FALSE;
  p->focus_lost_us = g_get_monotonic_time();
  if (!p->chooser_open && p->chooser_closed_us && p->focus_lost_us - p->chooser_closed_us < chooser_handoff_us) {
    present_now(GTK_WINDOW(widget));
    return FALSE;
  }
  if (!p->outside_check_source) p->outside_check_source = g_timeout_add(OUTSIDE_CHECK_MS, check_click_outside, p);
  return FALSE;
}

static gboolean on_popup_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                     gpointer data) {
  qf_popup* p = data;
  p->drag_seen_us = g_get_monotonic_time();
  return FALSE; /* the drop bridge answers the drag */
}

static gboolean take_focus_back(gpointer data) {
  qf_popup* p = data;
  if (p->window && gtk_widget_get_visible(p->window) && !gtk_window_is_active(GTK_WINDOW(p->window)))
    present_now(GTK_WINDOW(p->window));
  return G_SOURCE_REMOVE;
}

/* The drag's source may still hold the pointer and keyboard while it hears
 * that the drop is done; the focus is asked for a moment later. */
static void on_popup_drop_taken(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                GtkSelectionData* selection, guint info, guint time, gpointer data) {
  g_timeout_add(REFOCUS_AFTER_DROP_MS, take_focus_back, data);
}

/* The web view's file chooser is open from the page's request until its
 * answer (a pick or a cancel), which ends the request object. Its dialog is
 * not among the windows GTK lists here, and the popup may lose the focus
 * a while before the dialog is on screen, so the request itself is what
 * tells. */
static void on_chooser_request_gone(gpointer data, GObject* request) {
  qf_popup* p = data;
  p->chooser_open = FALSE;
  p->chooser_closed_us = g_get_monotonic_time();
  stop_click_outside_check(p);
  g_idle_add(take_focus_back, p);
}

static gboolean on_run_file_chooser(GtkWidget* view, GObject* request, gpointer data) {
  qf_popup* p = data;
  p->chooser_open = TRUE;
  g_object_weak_ref(request, on_chooser_request_gone, p);
  return FALSE; /* the web view shows its own chooser */
}

static gboolean on_popup_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

static gboolean toggle_closes_after_outside_hide(const qf_popup* p) {
  return p->outside_hide_focus_lost_us &&
         g_get_monotonic_time() - p->outside_hide_focus_lost_us < toggle_after_outside_hide_us;
}

static void build_popup(qf_popup* p, const char* url) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillfen Toolbox");
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 540);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_popup_delete), NULL);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_popup_key_press), NULL);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_popup_focus_out), p);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, page_background_css, -1, NULL);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  p->window = window;

  GtkWidget* view = p_webkit_web_view_new();
  p->webview = view;
  if (view) {
    if (p_webkit_web_view_get_settings) {
      void* settings = p_webkit_web_view_get_settings(view);
      if (settings && p_webkit_settings_set_enable_javascript)
        p_webkit_settings_set_enable_javascript(settings, TRUE);
      if (settings) render_without_compositing(settings);
    }
    if (p_webkit_web_view_set_background_color) p_webkit_web_view_set_background_color(view, &page_background);
    if (url) {
      p_webkit_web_view_load_uri(view, url);
      p->page_loaded = TRUE;
    }
    /* Before the drop bridge, whose handler ends the signal. */
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_popup_drag_motion), p);
    drop_bridge_install(view);
    g_signal_connect_after(view, "drag-data-received", G_CALLBACK(on_popup_drop_taken), p);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), p);
    popup_context_menu_install(webkit_handle, view);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(view);
  }
  position_popup(window);
}

/* Builds the popup late, with the address of the last c_init_popup if one
 * came; the window may stay null (no WebKitGTK). */
static void build_late(qf_popup* p) {
  if (p->window || !load_webkit()) return;
  g_mutex_lock(&p->url_mu);
  char* url = p->url ? strdup(p->url) : NULL;
  g_mutex_unlock(&p->url_mu);
  build_popup(p, url);
  free(url);
}

static void show_popup(qf_popup* p) {
  /* A loss of focus from before, still being looked at, is not about this
   * showing. */
  stop_click_outside_check(p);
  p->outside_hide_focus_lost_us = 0;
  position_popup(p->window);
  gtk_widget_show_all(p->window);
  present_now(GTK_WINDOW(p->window));
  if (p->webview) gtk_widget_grab_focus(p->webview);
}

static gboolean do_init_popup(gpointer data) {
  popup_request* r = data;
  qf_popup* p = r->popup;
  if (!p->window) {
    if (load_webkit()) build_popup(p, r->url);
  } else if (!p->page_loaded && p->webview && r->url) {
    p_webkit_web_view_load_uri(p->webview, r->url);
    p->page_loaded = TRUE;
  }
  free(r->url);
  free(r);
  return G_SOURCE_REMOVE;
}

static gboolean do_toggle_popup(gpointer data) {
  qf_popup* p = data;
  build_late(p);
  if (!p->window) return G_SOURCE_REMOVE;
  if (gtk_widget_get_visible(p->window)) {
    gtk_widget_hide(p->window);
    return G_SOURCE_REMOVE;
  }
  if (toggle_closes_after_outside_hide(p)) {
    p->outside_hide_focus_lost_us = 0;
    return G_SOURCE_REMOVE;
  }
  show_popup(p);
  return G_SOURCE_REMOVE;
}

static gboolean do_show_popup(gpointer data) {
  qf_popup* p = data;
  build_late(p);
  if (!p->window) return G_SOURCE_REMOVE;
  if (!gtk_widget_get_visible(p->window)) show_popup(p);
  present_now(GTK_WINDOW(p->window));
  return G_SOURCE_REMOVE;
}

static gboolean do_hide_popup(gpointer data) {
  qf_popup* p = data;
  if (p->window && gtk_widget_get_visible(p->window)) gtk_widget_hide(p->window);
  return G_SOURCE_REMOVE;
}

static gboolean do_set_tooltip(gpointer data) {
  char* text = data;
  if (native_core) native_core->go_systray_set_tooltip(text);
  free(text);
  return G_SOURCE_REMOVE;
}

qf_popup* popup_native_new(void) {
  qf_popup* p = g_new0(qf_popup, 1);
  g_mutex_init(&p->url_mu);
  return p;
}

void popup_native_init(qf_popup* p, const char* url) {
  g_mutex_lock(&p->url_mu);
  free(p->url);
  p->url = url ? strdup(url) : NULL;
  g_mutex_unlock(&p->url_mu);
  popup_request* r = malloc(sizeof *r);
  r->popup = p;
  r->url = url ? strdup(url) : NULL;
  g_idle_add(do_init_popup, r);
}

void popup_native_toggle(qf_popup* p) { g_idle_add(do_toggle_popup, p); }

void popup_native_hide(qf_popup* p) { g_idle_add(do_hide_popup, p); }

void popup_native_show(qf_popup* p) { g_idle_add(do_show_popup, p); }

void popup_native_set_tooltip(const char* text) { g_idle_add(do_set_tooltip, strdup(text ? text : "")); }
