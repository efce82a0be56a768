/* The contract between the program and its desktop module
 * ("quillfen-toolbox-desktop.so", built from desktop/native/). Everything that
 * needs GTK, the indicator or WebKitGTK lives in the module, which the program
 * opens only in tray mode, so a headless start never loads the toolkit.
 *
 * The two sides meet through two tables of function pointers and the tray
 * facility's interface (tray_facility.h): the program hands the module its
 * "go_" entry points, the module answers with its own operations, the "c_"
 * entry points and a tray facility on the indicator among them. Nothing else
 * of either side is visible to the other. */
#pragma once

#ifdef __cplusplus
namespace qf {
class TrayFacility;
}
typedef qf::TrayFacility qf_tray_facility;
extern "C" {
#else
typedef struct qf_tray_facility qf_tray_facility;
#endif

/* The core's entry points that the native layer calls, on the GTK thread.
 * Each copies what it keeps and returns at once. */
typedef struct {
  void (*go_systray_set_tooltip)(const char* text);
  void (*go_native_drop_event)(const char* text);
  void (*go_native_drop_add_path)(const char* path);
  void (*go_native_drop_commit)(void);
} qf_core_entry_points;

/* What the module offers. */
typedef struct {
  /* Initialises GTK on the calling (main) thread; 0 when no display can be
   * opened. */
  int (*open_display)(void);
  /* A new tray facility on the indicator; the caller owns it. */
  qf_tray_facility* (*new_tray)(const char* id);
  /* The popup's native entry points: callable from any thread, each copies
   * its string, queues the work onto the GTK thread and returns at once. */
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

/* The module's one exported symbol: stores the core's entry points and
 * returns the module's operations. The number changes whenever either table
 * or the tray facility's interface does, so a module from another build
 * fails to load instead of misbehaving. */
#define QF_DESKTOP_MODULE_ENTRY_NAME quillfen_desktop_module_v3
#define QF_DESKTOP_MODULE_ENTRY "quillfen_desktop_module_v3"
typedef const qf_desktop_module* (*qf_desktop_module_entry)(const qf_core_entry_points* core);
const qf_desktop_module* QF_DESKTOP_MODULE_ENTRY_NAME(const qf_core_entry_points* core);

#ifdef __cplusplus
}
#endif
