/* Where the popup goes: the top-right corner of the monitor's work area
 * (the part that panels leave free) under a panel at the top, right above a
 * panel at the bottom, and 48 px above the bottom-right corner when no panel
 * takes any of its height. Pure arithmetic, kept apart from GTK so it can be
 * checked case by case. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int x, y, width, height;
} popup_rect;

/* Computes the popup's top-left corner on `monitor` (NULL when there is no
 * display or no primary monitor: a 1920x1080 screen at 0,0 is assumed) with
 * its `workarea` (NULL when unknown: the whole monitor). `used` receives the
 * area the target was computed from. */
void popup_target_for(const popup_rect* monitor, const popup_rect* workarea, popup_rect* used, int* target_x,
                      int* target_y);

/* Formats the "[POPUP-POS]" diagnostic line (with its line feed) into buf;
 * returns what snprintf returns. */
int popup_pos_line(char* buf, size_t size, const popup_rect* geom, int target_x, int target_y);

#ifdef __cplusplus
}
#endif
