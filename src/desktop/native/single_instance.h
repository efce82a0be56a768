/* One tray per user and display: the module's side of the claim
 * (qf_desktop_module.c_claim_instance). GTK thread only, after the display is
 * open and before the main loop runs. */
#pragma once

#include "desktop/native_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1: this is the first start, and from now on shows popup when a later
 * start asks; 0: another start runs here and has been asked to show its
 * popup; -1: another start runs here but did not answer. */
int single_instance_claim(qf_popup* popup);

#ifdef __cplusplus
}
#endif
