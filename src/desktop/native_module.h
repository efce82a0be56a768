/* The boundary between the program and its desktop module
 * ("quillfen-toolbox-desktop.so", built from desktop/native/). Everything that
 * needs GTK, the indicator or WebKitGTK lives in the module, which the program
 * opens only in tray mode, so a headless start never loads the toolkit.
 *
 * The boundary is plain C: two tables of function pointers, each starting
 * with its size and the interface version, and opaque handles for the tray
 * and its menu items. The program hands the module its "go_" entry points;
 * the module answers with its operations: the tray's and the popup's "c_"
 * entry points. Strings crossing are NUL-terminated UTF-8 that the receiver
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
#define QF_DESKTOP_INTERFACE_VERSION 4

typedef struct qf_tray qf_tray;           /* the indicator with its menu */
typedef struct qf_tray_item qf_tray_item; /* one item of that menu, owned by the tray */

typedef void (*qf_callback)(void* data);
typedef void (*qf_answer)(int seen, void* data);
typedef void (*qf_free)(void* data);

/* The program's entry points, which the module calls on the GTK thread. */
typedef struct {
  size_t size;
  unsigned version;
  void (*go_systray_set_tooltip)(const char* text);
  void (*go_native_drop_event)(const char* text);
  void (*go_native_drop_add_path)(const char* path);
  void (*go_native_drop_commit)(void);
} qf_core_entry_points;

/* The module's operations. The tray's may be called from any thread unless
 * said otherwise; callbacks run on the GTK thread. */
typedef struct {
  size_t size;
  unsigned version;
  /* Initialises GTK on the calling (main) thread; 0 when no display can be
   * opened. */
  int (*open_display)(void);

  /* A new tray named id on the bus ("quillfen-toolbox"); tray_free after its
   * run has returned. */
  qf_tray* (*tray_new)(const char* id);
  void (*tray_free)(qf_tray* tray);
  /* On the main thread: shows the indicator, runs the GTK main loop until
   * tray_quit, calling on_ready from the loop once the indicator exists
   * (unless the quit came first), then calls on_exit and returns. */
  void (*tray_run)(qf_tray* tray, qf_callback on_ready, qf_callback on_exit, void* data);
  /* Any image format that gdk-pixbuf reads. */
  void (*tray_set_icon)(qf_tray* tray, const void* bytes, size_t size);
  void (*tray_set_tooltip)(qf_tray* tray, const char* text);
  /* Appends an item; on_click runs for every click until the tray ends. */
  qf_tray_item* (*tray_add_item)(qf_tray* tray, const char* title, const char* tooltip, qf_callback on_click,
                                 void* data);
  void (*tray_add_separator)(qf_tray* tray);
  void (*tray_item_set_visible)(qf_tray_item* item, int visible);
  /* Ends the main loop; later calls do nothing. */
  void (*tray_quit)(qf_tray* tray);
  /* fn runs once a tray host has taken the indicator, or after a short wait
   * when none does; never after the run. free_data runs in either case. */
  void (*tray_after_icon_placed)(qf_tray* tray, qf_callback fn, void* data, qf_free free_data);
  /* Whether the icon can be seen anywhere (a tray host on the session bus, or
   * a legacy system tray); answer never runs after the run. */
  void (*tray_probe_host)(qf_tray* tray, qf_answer answer, void* data, qf_free free_data);
  /* A desktop notification with one action; on_action runs when the user
   * chooses it, never after the run, and the notification is taken back when
   * the run ends. Without an action (an empty label) it only tells
   * something, and stays after the run until the user closes it. */
  void (*tray_notify)(qf_tray* tray, const char* summary, const char* body, const char* action_label,
                      qf_callback on_action, void* data, qf_free free_data);

  /* The popup: each copies its string, queues the work onto the GTK thread
   * and returns at once. */
  void (*c_init_popup)(const char* url);
  void (*c_toggle_popup)(void);
  void (*c_hide_popup)(void);
  void (*c_set_tooltip_safe)(const char* text);
  /* One tray per user and display, on the main thread after open_display:
   * 1 when this start is the first (it then shows its popup when a later
   * start asks), 0 when another runs and has been asked to show its popup,
   * -1 when another runs but did not answer. */
  int (*claim_instance)(void);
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

/* The program's side, callable from any thread: the "c_" entry points of the
 * loaded module, which do nothing while none is loaded (headless mode). */
void c_init_popup(const char* url);
void c_toggle_popup(void);
void c_hide_popup(void);
void c_set_tooltip_safe(const char* text);

/* The program's "go_" entry points, handed to the module in its table. Each
 * copies what it keeps and returns at once. */
void go_systray_set_tooltip(const char* text);
void go_native_drop_event(const char* text);
void go_native_drop_add_path(const char* path);
void go_native_drop_commit(void);

#ifdef __cplusplus
}
#endif
