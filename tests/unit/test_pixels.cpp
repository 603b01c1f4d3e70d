// The conversion every screen copy goes through: each width a row can have,
// against a pixel-by-pixel reference, with nothing written past the row.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/x11/pixels.hpp"

namespace tessivane::platform::x11 {
namespace {

TEST(Pixels, EveryRowWidthTurnsEachPixelAndNothingBeyond) {
  constexpr std::uint32_t kGuard = 0x5a5a5a5au;
  std::uint32_t seed = 12345;
  for (int n = 0; n <= 70; ++n) {
    std::vector<std::uint32_t> src(static_cast<size_t>(n) + 2);
    for (auto& p : src) p = seed = seed * 1664525u + 1013904223u;
    // One guard pixel on each side; the source starts off a vector boundary.
    std::vector<std::uint32_t> dst(static_cast<size_t>(n) + 2, kGuard);
    bgrx_to_rgba(src.data() + 1, dst.data() + 1, n);
    EXPECT_EQ(dst.front(), kGuard) << n;
    EXPECT_EQ(dst.back(), kGuard) << n;
    for (int x = 0; x < n; ++x) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(&src[static_cast<size_t>(x) + 1]);
      const auto* r = reinterpret_cast<const std::uint8_t*>(&dst[static_cast<size_t>(x) + 1]);
      ASSERT_TRUE(r[0] == b[2] && r[1] == b[1] && r[2] == b[0] && r[3] == 255) << "width " << n << ", pixel " << x;
    }
  }
}

}  // namespace
}  // namespace tessivane::platform::x11
