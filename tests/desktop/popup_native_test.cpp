// The native layer's arithmetic and URI handling, without a display.
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/native/drop_native.h"
#include "desktop/native/popup_position.h"

namespace {

// Checks two plain functions of the native layer with tables of cases: popup_target_for, which
// picks the area to use and the popup's position in it, and drop_uri_decode_file, which turns a
// file URI into a local path. A monitor and its work area go in, and the chosen area and the
// target come out. A missing monitor gives a 1920 by 1080 area at the origin, and a work area that
// is empty or reaches beyond the monitor is replaced by the whole monitor. No display is needed,
// since all input is passed in.
struct PositionCase {
  const char* name;
  std::optional<popup_rect> monitor;   // nullopt: no display or no primary monitor
  std::optional<popup_rect> workarea;  // nullopt: not known
  popup_rect used;
  int x, y;
};

// The x target is the area's right edge less 396: 1920 - 396 = 1524. With no panel at the top or
// bottom, y is the bottom edge less 588: 1080 - 588 = 492. A panel at the bottom makes that 548:
// 1032 - 548 = 484. A panel at the top puts the popup 8 below it: 26 + 8 = 34. Neither value goes
// below the area's origin plus 8, so a width of 403 gives 8 and not 7.
TEST(PopupPosition, TargetInTheWorkAreasTopOrBottomRightCorner) {
  const popup_rect hd{0, 0, 1920, 1080};
  const PositionCase cases[] = {
      {"full HD at origin", hd, std::nullopt, {0, 0, 1920, 1080}, 1524, 492},
      {"no panel: work area = monitor", hd, hd, {0, 0, 1920, 1080}, 1524, 492},
      {"26 px panel at the top: right under it", hd, popup_rect{0, 26, 1920, 1054}, {0, 26, 1920, 1054}, 1524, 34},
      {"48 px panel at the bottom: right above it", hd, popup_rect{0, 0, 1920, 1032}, {0, 0, 1920, 1032}, 1524, 484},
      {"panels at the top and the bottom", hd, popup_rect{0, 26, 1920, 1006}, {0, 26, 1920, 1006}, 1524, 34},
      {"panel on the right only", hd, popup_rect{0, 0, 1872, 1080}, {0, 0, 1872, 1080}, 1476, 492},
      {"work area outside the monitor is ignored", hd, popup_rect{0, 0, 3840, 1080}, {0, 0, 1920, 1080}, 1524, 492},
      {"empty work area is ignored", hd, popup_rect{0, 0, 0, 0}, {0, 0, 1920, 1080}, 1524, 492},
      {"second monitor to the right", popup_rect{1920, 0, 1280, 1024}, std::nullopt, {1920, 0, 1280, 1024}, 2804, 436},
      {"second monitor, panel at its top", popup_rect{1920, 0, 1280, 1024}, popup_rect{1920, 30, 1280, 994},
       {1920, 30, 1280, 994}, 2804, 38},
      {"monitor to the left of origin", popup_rect{-1280, -200, 1280, 1024}, std::nullopt, {-1280, -200, 1280, 1024}, -396, 236},
      {"too small: margins of 8", popup_rect{0, 0, 300, 400}, std::nullopt, {0, 0, 300, 400}, 8, 8},
      {"too small with a bottom panel", popup_rect{0, 0, 300, 400}, popup_rect{0, 0, 300, 370}, {0, 0, 300, 370}, 8, 8},
      {"small monitor away from origin", popup_rect{100, 50, 300, 400}, std::nullopt, {100, 50, 300, 400}, 108, 58},
      // Just wide enough for x + 8, one pixel less falls back to x + 8 as well.
      {"edge: width 404", popup_rect{0, 0, 404, 596}, std::nullopt, {0, 0, 404, 596}, 8, 8},
      {"edge: width 403", popup_rect{0, 0, 403, 595}, std::nullopt, {0, 0, 403, 595}, 8, 8},
      {"edge: width 405", popup_rect{0, 0, 405, 597}, std::nullopt, {0, 0, 405, 597}, 9, 9},
      {"fallback without monitor", std::nullopt, std::nullopt, {0, 0, 1920, 1080}, 1524, 492},
      {"fallback ignores a work area without monitor", std::nullopt, popup_rect{0, 26, 1920, 1054}, {0, 0, 1920, 1080}, 1524, 492},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with values that no case expects, so a call that leaves the area unset is noticed.
    popup_rect used{-1, -1, -1, -1};
    int x = 0, y = 0;
    popup_target_for(c.monitor ? &*c.monitor : nullptr, c.workarea ? &*c.workarea : nullptr, &used, &x, &y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(used.x, c.used.x);
    EXPECT_EQ(used.y, c.used.y);
    EXPECT_EQ(used.width, c.used.width);
    EXPECT_EQ(used.height, c.used.height);
  }
}

TEST(PopupPosition, DiagnosticLine) {
  popup_rect g{1920, 0, 1280, 1024};
  char buf[160];
  popup_pos_line(buf, sizeof buf, &g, 2804, 436);
  EXPECT_STREQ(buf, "[POPUP-POS] geom=(1920,0,1280w,1024h) target=(2804,436)\n");
  // Negative origins and targets occur with a monitor left of or above the primary one and must
  // keep their sign.
  popup_rect neg{-1280, -200, 1280, 1024};
  popup_pos_line(buf, sizeof buf, &neg, -396, 236);
  EXPECT_STREQ(buf, "[POPUP-POS] geom=(-1280,-200,1280w,1024h) target=(-396,236)\n");
}

struct UriCase {
  const char* uri;
  const char* path;  // nullptr: handed on unchanged
};

TEST(DropUri, FileUrisDecodeToLocalPaths) {
  const UriCase cases[] = {
      {"file:///home/u/a%20b%C3%A7.txt", "/home/u/a b\xC3\xA7.txt"},
      {"file:///plain/path", "/plain/path"},
      {"file:///tmp/100%25", "/tmp/100%"},
      {"file://host/share/x", "host/share/x"},  // the core's filter drops it later
      {"file:///bad%zzescape", nullptr},
      {"file:///nul%00byte", nullptr},
      {"file:///trailing%2", nullptr},
      {"file://", ""},
      {"http://example.com/a", nullptr},
      {"FILE:///upper", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    char* got = drop_uri_decode_file(c.uri);
    if (c.path) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.path);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    g_free(got);
  }
}

}  // namespace
