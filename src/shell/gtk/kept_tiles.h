/* Which tiles of a frame's picture changed since the window was last given
 * it, found by comparing the picture with a copy of what was given. Plain C
 * over cairo's regions, shared by the program and the bench's floor. */
#pragma once
#include <cairo.h>
#include <string.h>

#define KEPT_TILE_W 16 /* pixels */
#define KEPT_TILE_H 16 /* rows */

/* Within the device-pixel box [x0, x1) x [y0, y1) of two pictures `stride`
 * bytes a row, 4 bytes a pixel, the tiles where `now` differs from `shown`
 * are added to `changed` in the window's units (device pixels / `scale`,
 * widened to whole units where the scale does not divide), and `shown` is
 * brought up to date there. Each band of tiles gives one rectangle per run
 * of changed tiles. */
static inline void kept_tiles_changed(const unsigned char *now, unsigned char *shown, int stride, int x0, int y0,
                                      int x1, int y1, int scale, cairo_region_t *changed) {
  for (int ty = y0 - y0 % KEPT_TILE_H; ty < y1; ty += KEPT_TILE_H) {
    const int r0 = ty > y0 ? ty : y0, r1 = ty + KEPT_TILE_H < y1 ? ty + KEPT_TILE_H : y1;
    int run = -1; /* first pixel of the current run of changed tiles */
    for (int tx = x0 - x0 % KEPT_TILE_W;; tx += KEPT_TILE_W) {
      const int c0 = tx > x0 ? tx : x0, c1 = tx + KEPT_TILE_W < x1 ? tx + KEPT_TILE_W : x1;
      int differs = 0;
      if (tx < x1) {
        const size_t at = (size_t)c0 * 4, bytes = (size_t)(c1 - c0) * 4;
        for (int r = r0; r < r1 && !differs; ++r)
          differs = memcmp(now + (size_t)r * stride + at, shown + (size_t)r * stride + at, bytes) != 0;
        for (int r = r0; differs && r < r1; ++r)
          memcpy(shown + (size_t)r * stride + at, now + (size_t)r * stride + at, bytes);
        if (differs && run < 0) run = c0;
      }
      if (!differs && run >= 0) {
        const int end = tx < x1 ? tx : x1;
        const int left = run / scale, top = r0 / scale;
        const cairo_rectangle_int_t rect = {left, top, (end + scale - 1) / scale - left, (r1 + scale - 1) / scale - top};
        cairo_region_union_rectangle(changed, &rect);
        run = -1;
      }
      if (tx >= x1) break;
    }
  }
}
