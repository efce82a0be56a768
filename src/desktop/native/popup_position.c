#include "desktop/native/popup_position.h"

#include <stdio.h>

/* 380 px of window + 16 px to the right edge; 540 px + 48 px above the
 * bottom, which leaves room for a bottom panel. */
enum { RIGHT_OFFSET = 396, BOTTOM_OFFSET = 588, MIN_MARGIN = 8 };

static const popup_rect fallback_geometry = {0, 0, 1920, 1080};

void popup_target_for(const popup_rect* monitor, popup_rect* used, int* target_x, int* target_y) {
  const popup_rect g = monitor ? *monitor : fallback_geometry;
  int tx = g.x + g.width - RIGHT_OFFSET;
  if (tx <= g.x + MIN_MARGIN - 1) tx = g.x + MIN_MARGIN;
  int ty = g.y + g.height - BOTTOM_OFFSET;
  if (ty <= g.y + MIN_MARGIN - 1) ty = g.y + MIN_MARGIN;
  if (used) *used = g;
  *target_x = tx;
  *target_y = ty;
}

int popup_pos_line(char* buf, size_t size, const popup_rect* geom, int target_x, int target_y) {
  return snprintf(buf, size, "[POPUP-POS] geom=(%d,%d,%dw,%dh) target=(%d,%d)\n", geom->x, geom->y,
                  geom->width, geom->height, target_x, target_y);
}
