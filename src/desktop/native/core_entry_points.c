#include "desktop/native/core_entry_points.h"

/* Set by the module entry when the program loads the module. */
const qf_core_entry_points* native_core;
