// The default window icon, kept as raw pixels so that creating a window or the
// tray needs no image decoding.
#pragma once

namespace tessivane::config {

struct RgbaImage {
  int width, height;
  const unsigned char* rgba;  // width * height * 4 bytes: red, green, blue, alpha; rows top to bottom
};

// 32 x 32 (4096 bytes): the triangle mark, light lines on a transparent ground.
const RgbaImage& default_window_icon();

}  // namespace tessivane::config
