/*
 * Copies rectangles out of one in-memory RGBA image that stands for the desktop, with a mutex
 * around resets and copies. capture_screen_rect_view goes through capture_screen_rect_into, so
 * both count as a read and fail alike.
 */
#include "platform/fake/fake_capture.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tessivane::platform {
namespace fake {
namespace {
std::mutex g_mutex;
}

Screen& screen() {
  static Screen s = [] {
    Screen n;
    n.image.width = 1920;
    n.image.height = 1080;
    n.image.rgba.assign(size_t{1920} * 1080 * 4, 0);
    return n;
  }();
  return s;
}

void reset_screen() {
  std::lock_guard<std::mutex> g(g_mutex);
  auto& s = screen();
  s.image.width = 1920;
  s.image.height = 1080;
  s.image.rgba.assign(size_t{1920} * 1080 * 4, 0);
  for (size_t i = 3; i < s.image.rgba.size(); i += 4) s.image.rgba[i] = 255;
  s.fail_with.reset();
  s.copies = 0;
}

}  // namespace fake

std::optional<std::string> capture_screen_rect_into(RgbaFrame& out, std::int32_t x, std::int32_t y, std::int32_t w,
                                                    std::int32_t h, CaptureSource) {
  std::lock_guard<std::mutex> g(fake::g_mutex);
  auto& s = fake::screen();
  // Counted before the failure checks, so failed copies are included.
  ++s.copies;
  if (s.fail_with) return *s.fail_with;
  if (w <= 0 || h <= 0) return std::string("could not allocate a capture surface");
  out.width = w;
  out.height = h;
  out.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  // The whole rectangle starts opaque black, and whatever lies off the screen keeps that.
  for (size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  // The same clipping the real desktop needs: only the part on the screen is read.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  // Added in 64 bits so that x + w cannot overflow. On a screen 1920 wide, x = -10 and w = 100
  // give x0 = 0 and x1 = 90: 90 pixels a row, written from column 10 of `out`. A rectangle wholly
  // outside copies nothing.
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + w, s.image.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + h, s.image.height);
  for (std::int64_t row = y0; row < y1 && x0 < x1; ++row)
    std::memcpy(&out.rgba[(static_cast<size_t>(row - y) * w + (x0 - x)) * 4],
                &s.image.rgba[(static_cast<size_t>(row) * s.image.width + x0) * 4], static_cast<size_t>(x1 - x0) * 4);
  return std::nullopt;
}

std::optional<std::string> capture_screen_rect_view(RgbaFrame& into, std::int32_t x, std::int32_t y, std::int32_t w,
                                                    std::int32_t h, const std::function<void(const PixelView&)>& look) {
  if (auto e = capture_screen_rect_into(into, x, y, w, h)) return e;
  // The view points into the caller's frame and is good only while that frame's pixels stay put.
  // The mutex is already released when `look` runs.
  look(PixelView{into.rgba.data(), w, h, false});
  return std::nullopt;
}

// The fake's views are always of the frame itself.
void frame_from_view(const PixelView&, RgbaFrame&) {}

}  // namespace tessivane::platform
