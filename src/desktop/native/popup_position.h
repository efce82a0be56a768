/* Where the popup goes: above the bottom-right corner of a monitor. Pure
 * arithmetic, kept apart from GTK so it can be checked case by case. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int x, y, width, height;
} popup_rect;

/* Computes the popup's top-left corner on `monitor` (NULL when there is no
 * display or no primary monitor: a 1920x1080 screen at 0,0 is assumed).
 * `used` receives the geometry the target was computed from. */
void popup_target_for(const popup_rect* monitor, popup_rect* used, int* target_x, int* target_y);

/* Formats the "[POPUP-POS]" diagnostic line (with its line feed) into buf;
 * returns what snprintf returns. */
int popup_pos_line(char* buf, size_t size, const popup_rect* geom, int target_x, int target_y);

#ifdef __cplusplus
}
#endif
