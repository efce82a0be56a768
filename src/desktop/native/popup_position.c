#include "desktop/native/popup_position.h"

#include <stdio.h>

/* 380 px of window + 16 px to the right edge. Without a panel at the top or
 * the bottom, 540 px + 48 px above the bottom, which leaves room for a panel
 * the work area does not tell of; beside a panel, a gap of 8 px. */
enum { RIGHT_OFFSET = 396, POPUP_HEIGHT = 540, BOTTOM_OFFSET = 588, PANEL_GAP = 8, MIN_MARGIN = 8 };

static const popup_rect fallback_geometry = {0, 0, 1920, 1080};

/* A work area that lies outside its monitor (a stale or foreign hint) is not
 * one to place a window in. */
static int inside(const popup_rect* area, const popup_rect* monitor) {
  return area->width > 0 && area->height > 0 && area->x >= monitor->x && area->y >= monitor->y &&
         area->x + area->width <= monitor->x + monitor->width &&
         area->y + area->height <= monitor->y + monitor->height;
}

void popup_target_for(const popup_rect* monitor, const popup_rect* workarea, popup_rect* used, int* target_x,
                      int* target_y) {
  const popup_rect m = monitor ? *monitor : fallback_geometry;
  const popup_rect g = monitor && workarea && inside(workarea, &m) ? *workarea : m;
  int tx = g.x + g.width - RIGHT_OFFSET;
  if (tx <= g.x + MIN_MARGIN - 1) tx = g.x + MIN_MARGIN;
  int ty;
  if (g.y > m.y)
    ty = g.y + PANEL_GAP;
  else if (g.y + g.height < m.y + m.height)
    ty = g.y + g.height - POPUP_HEIGHT - PANEL_GAP;
  else
    ty = g.y + g.height - BOTTOM_OFFSET;
  if (ty <= g.y + MIN_MARGIN - 1) ty = g.y + MIN_MARGIN;
  if (used) *used = g;
  *target_x = tx;
  *target_y = ty;
}

int popup_pos_line(char* buf, size_t size, const popup_rect* geom, int target_x, int target_y) {
  return snprintf(buf, size, "[POPUP-POS] geom=(%d,%d,%dw,%dh) target=(%d,%d)\n", geom->x, geom->y,
                  geom->width, geom->height, target_x, target_y);
}
