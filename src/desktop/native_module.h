/* The boundary between the program and its desktop module
 * ("quillfen-toolbox-desktop.so", built from desktop/native/). Everything that
 * needs GTK, the indicator or WebKitGTK lives in the module, which the program
 * opens only in tray mode, so a headless start never loads the toolkit.
 *
 * The boundary is plain C: two tables of function pointers, each starting
 * with its size and the interface version, and opaque handles for the tray,
 * its menu items and the popup. The program hands the module its "go_"
 * entry points; the module answers with its "c_" entry points, which the
 * program calls. Strings crossing are NUL-terminated UTF-8 that the receiver
 * copies if it keeps them; callbacks carry a data pointer, and a free
 * function where the module may drop a callback without calling it. Nothing
 * else of either side is visible to the other. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a table, a signature or the meaning of an operation
 * changes. The program refuses a module whose table has another version or
 * size, and says what it found. */
#define QF_DESKTOP_INTERFACE_VERSION 5

typedef struct qf_tray qf_tray;           /* the indicator with its menu */
typedef struct qf_tray_item qf_tray_item; /* one item of that menu, owned by the tray */
typedef struct qf_popup qf_popup;         /* the popup window with its web view */

typedef void (*qf_callback)(void* data);
typedef void (*qf_answer)(int seen, void* data);
typedef void (*qf_free)(void* data);

/* The program's "go_" entry points, which the module calls on the GTK
 * thread. Each copies what it keeps and returns at once. */
typedef struct {
  size_t size;
  unsigned version;
  void (*go_systray_set_tooltip)(const char* text);
  void (*go_native_drop_event)(const char* text);
  void (*go_native_drop_add_path)(const char* path);
  void (*go_native_drop_commit)(void);
} qf_core_entry_points;

/* The module's "c_" entry points, which the program calls. The tray's and
 * the popup's may be called from any thread unless said otherwise;
 * callbacks run on the GTK thread. */
typedef struct {
  size_t size;
  unsigned version;
  /* Initialises GTK on the calling (main) thread; 0 when no display can be
   * opened. */
  int (*c_open_display)(void);

  /* A new tray named id on the bus ("quillfen-toolbox"); c_tray_free after
   * its run has returned. */
  qf_tray* (*c_tray_new)(const char* id);
  void (*c_tray_free)(qf_tray* tray);
  /* On the main thread: shows the indicator, runs the GTK main loop until
   * c_tray_quit, calling on_ready from the loop once the indicator exists
   * (unless the quit came first), then calls on_exit and returns. */
  void (*c_tray_run)(qf_tray* tray, qf_callback on_ready, qf_callback on_exit, void* data);
  /* Any image format that gdk-pixbuf reads. */
  void (*c_tray_set_icon)(qf_tray* tray, const void* bytes, size_t size);
  /* GTK thread only: the program reaches it through c_set_tooltip_safe and
   * go_systray_set_tooltip, the one road of every tooltip. */
  void (*c_tray_set_tooltip)(qf_tray* tray, const char* text);
  /* Appends an item; on_click runs for every click until the tray ends. */
  qf_tray_item* (*c_tray_add_item)(qf_tray* tray, const char* title, const char* tooltip, qf_callback on_click,
                                   void* data);
  void (*c_tray_add_separator)(qf_tray* tray);
  void (*c_tray_item_set_visible)(qf_tray_item* item, int visible);
  /* Ends the main loop; later calls do nothing. */
  void (*c_tray_quit)(qf_tray* tray);
  /* fn runs once a tray host has taken the indicator, or after a short wait
   * when none does; never after the run. free_data runs in either case. */
  void (*c_tray_after_icon_placed)(qf_tray* tray, qf_callback fn, void* data, qf_free free_data);
  /* Whether the icon can be seen anywhere (a tray host on the session bus, or
   * a legacy system tray); answer never runs after the run. */
  void (*c_tray_probe_host)(qf_tray* tray, qf_answer answer, void* data, qf_free free_data);
  /* A desktop notification with one action; on_action runs when the user
   * chooses it, never after the run, and the notification is taken back when
   * the run ends. Without an action (an empty label) it only tells
   * something, and stays after the run until the user closes it. */
  void (*c_tray_notify)(qf_tray* tray, const char* summary, const char* body, const char* action_label,
                        qf_callback on_action, void* data, qf_free free_data);

  /* The popup, made once per process before the display is opened, and
   * never freed: queued work may still reach it while the process ends. */
  qf_popup* (*c_popup_new)(void);
  /* Each copies its string, queues the work onto the GTK thread and returns
   * at once. */
  void (*c_init_popup)(qf_popup* popup, const char* url);
  void (*c_toggle_popup)(qf_popup* popup);
  void (*c_hide_popup)(qf_popup* popup);
  /* Comes back on the GTK thread as go_systray_set_tooltip. */
  void (*c_set_tooltip_safe)(const char* text);
  /* One tray per user and display, on the main thread after c_open_display:
   * 1 when this start is the first (it then shows popup when a later start
   * asks), 0 when another runs and has been asked to show its popup, -1 when
   * another runs but did not answer. */
  int (*c_claim_instance)(qf_popup* popup);
} qf_desktop_module;

/* The file's name, found beside the program in the build tree and in
 * <prefix>/lib/quillfen-toolbox when installed. */
#define QF_DESKTOP_MODULE_FILE "quillfen-toolbox-desktop.so"

/* The module's one exported symbol: keeps the core's entry points if their
 * table fits, and returns the module's operations either way, so that the
 * program can tell what it found. */
#define QF_DESKTOP_MODULE_ENTRY_NAME quillfen_desktop_module
#define QF_DESKTOP_MODULE_ENTRY "quillfen_desktop_module"
typedef const qf_desktop_module* (*qf_desktop_module_entry)(const qf_core_entry_points* core);
const qf_desktop_module* QF_DESKTOP_MODULE_ENTRY_NAME(const qf_core_entry_points* core);

/* The program's "go_" entry points, handed to the module in its table. */
void go_systray_set_tooltip(const char* text);
void go_native_drop_event(const char* text);
void go_native_drop_add_path(const char* path);
void go_native_drop_commit(void);

#ifdef __cplusplus
}
#endif
