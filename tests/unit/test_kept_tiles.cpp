// The see-through frames send the window only the tiles a frame changed: a
// changed pixel left out would stay stale on the screen, so every changed
// pixel must fall inside the region, in the window's units at each scale,
// and the copy of what was sent must match the picture afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "shell/gtk/kept_tiles.h"

namespace {

struct Case {
  int width, height, scale;
  int x0, y0, x1, y1;  // the draw's box, device pixels
};

TEST(KeptTiles, EveryChangedPixelIsSentAndNothingOutsideTheBox) {
  const Case cases[] = {
      {124, 124, 1, 0, 0, 124, 124},    // the puck, whole
      {460, 760, 1, 0, 0, 460, 760},    // the panel, whole
      {460, 760, 1, 37, 21, 301, 433},  // a box off the tile grid
      {248, 248, 2, 0, 0, 248, 248},    // the puck at scale 2
      {920, 1520, 2, 3, 5, 917, 1519},  // odd edges at scale 2
      {201, 99, 3, 0, 0, 201, 99},      // partial tiles at scale 3
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    const int stride = c.width * 4;
    std::vector<unsigned char> now(static_cast<size_t>(stride) * c.height), shown;
    for (auto& b : now) b = static_cast<unsigned char>(random());
    shown = now;
    // Nothing changed: nothing to send.
    cairo_region_t* none = cairo_region_create();
    kept_tiles_changed(now.data(), shown.data(), stride, c.x0, c.y0, c.x1, c.y1, c.scale, none);
    EXPECT_TRUE(cairo_region_is_empty(none)) << c.width << "x" << c.height;
    cairo_region_destroy(none);

    // A few changed pixels inside the box, the box's corners among them,
    // and one outside it, which this draw does not cover.
    std::vector<std::pair<int, int>> inside = {{c.x0, c.y0}, {c.x1 - 1, c.y1 - 1}, {c.x1 - 1, c.y0}, {c.x0, c.y1 - 1}};
    for (int i = 0; i < 20; ++i)
      inside.push_back(
          {c.x0 + static_cast<int>(random() % (c.x1 - c.x0)), c.y0 + static_cast<int>(random() % (c.y1 - c.y0))});
    for (auto [x, y] : inside) now[static_cast<size_t>(y) * stride + x * 4 + 1] ^= 0x40;
    const bool has_outside = c.x1 < c.width;
    if (has_outside) now[static_cast<size_t>(c.y0) * stride + c.x1 * 4] ^= 0x40;

    cairo_region_t* changed = cairo_region_create();
    kept_tiles_changed(now.data(), shown.data(), stride, c.x0, c.y0, c.x1, c.y1, c.scale, changed);
    for (auto [x, y] : inside)
      EXPECT_TRUE(cairo_region_contains_point(changed, x / c.scale, y / c.scale))
          << c.width << "x" << c.height << " at scale " << c.scale << ": pixel " << x << "," << y << " not sent";
    cairo_rectangle_int_t extents;
    cairo_region_get_extents(changed, &extents);
    EXPECT_GE(extents.x, c.x0 / c.scale);
    EXPECT_GE(extents.y, c.y0 / c.scale);
    EXPECT_LE(extents.x + extents.width, (c.x1 + c.scale - 1) / c.scale);
    EXPECT_LE(extents.y + extents.height, (c.y1 + c.scale - 1) / c.scale);
    cairo_region_destroy(changed);

    // The copy now matches inside the box; outside it still waits to be sent.
    for (int y = c.y0; y < c.y1; ++y)
      ASSERT_EQ(0, memcmp(&now[static_cast<size_t>(y) * stride + c.x0 * 4],
                          &shown[static_cast<size_t>(y) * stride + c.x0 * 4], static_cast<size_t>(c.x1 - c.x0) * 4))
          << "row " << y;
    if (has_outside) {
      EXPECT_NE(now[static_cast<size_t>(c.y0) * stride + c.x1 * 4],
                shown[static_cast<size_t>(c.y0) * stride + c.x1 * 4]);
    }
  }
}

}  // namespace
