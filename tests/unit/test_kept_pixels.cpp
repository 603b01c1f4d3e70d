// A see-through frame's pixels: zeroed, writable end to end, and, for a
// window of a whole screen, a mapping of their own on a huge page's boundary
// that goes back to the system whole when freed (a piece of it left behind
// would stay mapped for the rest of the run, one per snip).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "shell/gtk/kept_pixels.h"

namespace {

long mapped_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0)
      return std::stol(line.substr(7));
  return -1;
}

TEST(KeptPixels, ZeroedWritableAndLargeOnesGoBackWhole) {
  const struct {
    size_t bytes;
    bool own;
  } cases[] = {
      {0, false},                     // a window not laid out yet
      {124 * 124 * 4, false},         // the puck
      {460 * 760 * 4, false},         // the panel
      {(size_t{8} << 20) - 4, false}, // just under the threshold
      {size_t{8} << 20, true},        // on it
      {2560 * 1440 * 4, true},        // the snip over a 2560 x 1440 screen
      {(size_t{16} << 20) + 4, true}, // a huge page and a pixel more
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    const long before = mapped_kib();
    KeptPixels px = kept_pixels_new(c.bytes);
    ASSERT_NE(px.data, nullptr);
    EXPECT_EQ(px.mapped != 0, c.own);
    if (c.own) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(px.data) % KEPT_HUGE_PAGE, 0u);
      EXPECT_GE(px.mapped, c.bytes);
      EXPECT_LT(px.mapped, c.bytes + KEPT_HUGE_PAGE);
    }
    if (c.bytes) {
      EXPECT_EQ(px.data[0], 0);
      EXPECT_EQ(px.data[c.bytes / 2], 0);
      EXPECT_EQ(px.data[c.bytes - 1], 0);
      std::memset(px.data, 0xab, c.bytes);
    }
    kept_pixels_free(&px);
    EXPECT_EQ(px.data, nullptr);
    if (c.own) {
      EXPECT_EQ(mapped_kib(), before);
    }
  }
}

} // namespace
