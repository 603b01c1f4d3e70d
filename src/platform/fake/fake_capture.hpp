// The fake screen behind capture_screen_rect: tests paint it, make the copy
// fail, and count how often the screen was read.
#pragma once
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace tessivane::platform::fake {

struct Screen {
  // The whole desktop's pixels from (0, 0); anything outside reads black.
  RgbaFrame image;
  // While set, every copy fails with this text.
  std::optional<std::string> fail_with;
  int copies = 0;
};

Screen& screen();
// A black 1920 x 1080 screen that works and has not been read.
void reset_screen();
// Paints the whole screen with fn(x, y) -> {R, G, B}.
template <class F>
void paint_screen(F&& fn) {
  auto& img = screen().image;
  for (std::int32_t y = 0; y < img.height; ++y)
    for (std::int32_t x = 0; x < img.width; ++x) {
      auto c = fn(x, y);
      std::uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
}

}  // namespace tessivane::platform::fake
