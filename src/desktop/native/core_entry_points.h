/* The core's "go_" entry points, as the program handed them to the module
 * when it loaded it (module_entry.cpp). Called on the GTK thread only. */
#pragma once

#include "desktop/native_module.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const qf_core_entry_points* native_core;

#ifdef __cplusplus
}
#endif
