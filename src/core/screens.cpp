/*
 * Pulls stranded overlays back by comparing pixel spans whose end is exclusive.
 * keep_overlays_on_screen reads the monitor list once, skips labels without a window, and moves a
 * window only when back_on_screen returns a rectangle, of which it uses just the corner.
 */
#include "core/screens.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "shell/shell.hpp"

namespace tessivane {
namespace {

// Wide arithmetic: a window far off the desktop must not wrap round.
std::int64_t gap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
  // Spans that merely touch give 0 as well, so a zero gap on both axes does not prove overlap;
  // back_on_screen tests that separately.
  if (a1 <= b0) return b0 - a1;
  if (b1 <= a0) return a0 - b1;
  return 0;
}

// The lower bound is applied last, so it wins when the size exceeds the length: with lo 0 and
// length 1920, at 2000 gives 1620 for size 300, but 0 for size 2500.
std::int64_t fit(std::int64_t at, std::int64_t size, std::int64_t lo, std::int64_t length) {
  return std::max(lo, std::min(at, lo + length - size));
}

}  // namespace

std::optional<platform::Rect> back_on_screen(const platform::Rect& w, const std::vector<platform::Monitor>& monitors) {
  // A zero or negative size counts as one pixel, so the overlap test still works.
  const std::int64_t x0 = w.x, y0 = w.y, x1 = x0 + std::max(w.w, 1), y1 = y0 + std::max(w.h, 1);
  const platform::Monitor* nearest = nullptr;
  double best = std::numeric_limits<double>::infinity();
  for (const auto& m : monitors) {
    if (m.width == 0 || m.height == 0) continue;
    const std::int64_t mx1 = static_cast<std::int64_t>(m.x) + m.width, my1 = static_cast<std::int64_t>(m.y) + m.height;
    const std::int64_t dx = gap(x0, x1, m.x, mx1), dy = gap(y0, y1, m.y, my1);
    // Overlapping: the window is on screen, perhaps only partly, and stays.
    if (x0 < mx1 && m.x < x1 && y0 < my1 && m.y < y1) return std::nullopt;
    // In double: the squares of 32-bit distances overflow 64-bit integers.
    const double d = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
    if (d < best) best = d, nearest = &m;
  }
  if (!nearest) return std::nullopt;
  platform::Rect out = w;
  out.x = static_cast<std::int32_t>(fit(x0, x1 - x0, nearest->x, nearest->width));
  out.y = static_cast<std::int32_t>(fit(y0, y1 - y0, nearest->y, nearest->height));
  return out;
}

void keep_overlays_on_screen() {
  const auto monitors = platform::monitors();
  for (const char* label : {"puck", "box", "flyout"}) {
    auto r = shell::window_rect(label);
    if (!r) continue;
    if (auto to = back_on_screen(*r, monitors)) shell::set_position_physical(label, to->x, to->y);
  }
}

}  // namespace tessivane
