// Frames that follow the monitors: a frame left wholly outside every monitor
// after a change comes back onto the nearest one; a frame that still touches
// a monitor stays where it is.
#include <gtest/gtest.h>

#include "core/screens.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/fake/fake_shell.hpp"

using namespace tessivane;
using platform::Monitor;
using platform::Rect;
namespace fs = shell::fake;
namespace fp = platform::fake;

namespace {

// Sets the place, size and primary flag only; the other fields keep Monitor's defaults.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, bool primary = false) {
  Monitor m;
  m.x = x, m.y = y, m.width = w, m.height = h, m.primary = primary;
  return m;
}

// The right monitor begins at x 1920, exactly where the left one ends, and is 56 pixels shorter.
// kLeftOnly is the same desktop after the right one is unplugged.
const std::vector<Monitor> kTwo = {monitor(0, 0, 1920, 1080, true), monitor(1920, 0, 1280, 1024)};
const std::vector<Monitor> kLeftOnly = {monitor(0, 0, 1920, 1080, true)};

}  // namespace

TEST(Screens, BackOnScreen) {
  struct Case {
    const char* name;
    Rect window;
    std::vector<Monitor> monitors;
    // Empty means the window is left alone, because it still touches a monitor or because there is
    // none to go to.
    std::optional<std::pair<int, int>> to;
  };
  // A lost window moves just far enough to lie wholly on the nearest monitor: from x 2400 with
  // width 420 it goes to 1920 - 420 = 1500, and y 300 stays. Sharing an edge is not touching: x
  // 1920 on a monitor 1920 wide is outside and becomes 1820. In the extreme case x + 600 passes
  // the 32-bit maximum, so edges have to be worked out in a wider type.
  const Case cases[] = {
      {"wholly on a monitor", {100, 100, 420, 260}, kTwo, {}},
      {"across two monitors", {1800, 100, 420, 260}, kTwo, {}},
      {"dragged partly off the left edge", {-300, 100, 420, 260}, kLeftOnly, {}},
      {"partly below the bottom", {100, 1000, 420, 260}, kLeftOnly, {}},
      {"on a monitor that went away", {2400, 300, 420, 260}, kLeftOnly, {{1500, 300}}},
      {"below and right of everything", {2400, 1500, 420, 260}, kLeftOnly, {{1500, 820}}},
      {"far off to the upper left", {-5000, -4000, 100, 100}, kLeftOnly, {{0, 0}}},
      {"nearest of two: the right one", {3300, 500, 200, 100}, kTwo, {{3000, 500}}},
      {"nearest of two: above the left one", {300, -700, 200, 100}, kTwo, {{300, 0}}},
      {"larger than the monitor: its corner on it", {2100, -50, 2500, 1200}, kLeftOnly, {{0, 0}}},
      {"touching the right edge from outside", {1920, 0, 100, 100}, kLeftOnly, {{1820, 0}}},
      {"extreme coordinates", {2147483000, 2147483000, 600, 600}, kLeftOnly, {{1320, 480}}},
      {"no monitor at all", {2400, 300, 420, 260}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = back_on_screen(c.window, c.monitors);
    ASSERT_EQ(got.has_value(), c.to.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->x, c.to->first) << c.name;
    EXPECT_EQ(got->y, c.to->second) << c.name;
    // The size is kept even where the window is larger than the monitor; only the corner moves.
    EXPECT_EQ(got->w, c.window.w) << c.name;
    EXPECT_EQ(got->h, c.window.h) << c.name;
  }
}

// The right monitor goes away under the box and the puck; the flyout,
// dragged partly off the left edge, stays; the settings panel is not ours
// to move.
TEST(Screens, OverlaysComeBackAfterAMonitorGoes) {
  fs::reset();
  fp::reset();
  fp::desktop().monitors = kTwo;
  auto& frames = fs::shell().frames;
  frames.at("box").rect = {2400, 300, 420, 260};
  frames.at("box").visible = true;
  frames.at("puck").rect = {3100, 900, 96, 96};
  frames.at("flyout").rect = {-200, 400, 360, 300};
  frames.at("main").rect = {2500, 100, 460, 760};
  // A first pass with both monitors present shows that the later moves come from the missing
  // monitor alone.
  keep_overlays_on_screen();
  EXPECT_EQ(frames.at("box").rect.x, 2400) << "nothing moves while its monitor is there";

  fp::desktop().monitors = kLeftOnly;
  keep_overlays_on_screen();
  // The box lands at 1920 - 420 = 1500 and the puck at 1920 - 96 = 1824, both at their old height.
  // The flyout keeps 360 - 200 = 160 pixels on screen, so it stays.
  EXPECT_EQ(std::make_pair(frames.at("box").rect.x, frames.at("box").rect.y), std::make_pair(1500, 300));
  EXPECT_EQ(std::make_pair(frames.at("puck").rect.x, frames.at("puck").rect.y), std::make_pair(1824, 900));
  EXPECT_EQ(std::make_pair(frames.at("flyout").rect.x, frames.at("flyout").rect.y), std::make_pair(-200, 400));
  EXPECT_EQ(frames.at("main").rect.x, 2500);
  EXPECT_TRUE(frames.at("box").visible) << "only moved, not shown or hidden";
}
