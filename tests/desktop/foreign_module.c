/* A desktop module from another build: the entry symbol is there, the
 * table's interface version is not this program's. */
#include "desktop/native_module.h"

static qf_desktop_module module;

__attribute__((visibility("default"))) const qf_desktop_module* QF_DESKTOP_MODULE_ENTRY_NAME(
    const qf_core_entry_points* core) {
  (void)core;
  module.size = sizeof module;
  module.version = QF_DESKTOP_INTERFACE_VERSION - 1;
  return &module;
}
