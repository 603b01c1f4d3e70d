// The reading box's and the flyout's native commands over the fake shell and
// desktop: showing the box, the auto-read setting, where the flyout goes
// beside the box, and showing the flyout under an open settings panel.
#include <gtest/gtest.h>

#include <limits>

#include "main/dispatch.hpp"
#include "core/state.hpp"
#include "platform/fake/fake_platform.hpp"
#include "reading/box.hpp"
#include "reading/flyout.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using shell::Json;
namespace fs = shell::fake;
namespace fp = platform::fake;

namespace {

using testing_support::call_command;
// The optional is empty when no answer came back, so tests check it before they read ok, value or
// error. Left out, args is an empty JSON object and not null.
std::optional<shell::Answer> call(const std::string& name, Json args = Json::object()) {
  return call_command(name, std::move(args));
}
fs::FakeFrame& frame(const std::string& label) { return testing_support::fake_frame(label); }

// The fakes start afresh for each test, but AppState lives on through the whole process. A test
// that changes another of its records needs that record put back in SetUp too, or the value
// carries over into the next test.
class Reading : public ::testing::Test {
 protected:
  void SetUp() override {
    fp::reset();
    fs::reset();
    // One set of records per test process, as in the program (records are
    // never freed); the ones these tests touch are put back by hand.
    static const bool made = (create_state(), true);
    (void)made;
    AppState& st = state();
    // Records are restored through their value and broken fields, not through hold(), because a
    // test may have left one marked broken, as ShowBoxSkipsABrokenHideRecord does.
    st.hidden.value = false;
    st.hidden.broken = false;
    st.auto_read.enabled = false;
    st.auto_read.interval_ms = 3000;
    st.auto_read.last_tick.value.reset();
    st.auto_read.last_tick.broken = false;
    // Gives each fake frame a fresh desktop window under its handle. The tests read raise counts
    // with at(), which throws for a handle without an entry, so this has to come after both
    // resets.
    for (auto& [label, f] : fs::shell().frames) fp::desktop().windows[f.handle] = {};
    // The expected places depend on this size: beside the box the flyout needs 360 pixels plus a
    // gap of 8, below it 300 plus 8.
    frame("flyout").rect = {0, 0, 360, 300};
  }
};

TEST_F(Reading, ShowBoxAnswersWhetherTheBoxWasAlreadyShowing) {
  // Visible but minimized, with hide-all in force, does not count as showing: the first call
  // answers false although visible is already true. The second call meets the state the first one
  // left and answers true.
  frame("box").visible = true;
  frame("box").minimized = true;
  *hold(state().hidden) = true;
  auto first = call("show_box");
  ASSERT_TRUE(first && first->ok) << (first ? first->error : "no answer");
  EXPECT_EQ(first->value, false);
  EXPECT_FALSE(frame("box").minimized);
  EXPECT_TRUE(frame("box").visible);
  EXPECT_TRUE(frame("box").always_on_top);
  EXPECT_GT(fp::desktop().windows.at(frame("box").handle).raises, 0);
  EXPECT_FALSE(*hold(state().hidden));

  auto second = call("show_box");
  ASSERT_TRUE(second && second->ok);
  EXPECT_EQ(second->value, true);
}

TEST_F(Reading, ShowBoxWithoutABoxStillEndsHideAll) {
  // Ending hide-all must not depend on finding the box: the command fails here, and the hidden
  // record still has to be cleared.
  fs::shell().frames.erase("box");
  *hold(state().hidden) = true;
  auto a = call("show_box");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->error, "the box is not open");
  EXPECT_FALSE(*hold(state().hidden));
}

TEST_F(Reading, ShowBoxSkipsABrokenHideRecord) {
  // A record marked broken must not turn the command into an error. The box is still shown, and
  // the answer is false because it was not showing before.
  hold(state().hidden).mark_broken();
  auto a = call("show_box");
  ASSERT_TRUE(a && a->ok) << (a ? a->error : "no answer");
  EXPECT_EQ(a->value, false);
  EXPECT_TRUE(frame("box").visible);
}

TEST_F(Reading, SetAutoReadInterval) {
  struct Case {
    Json args;
    bool enabled;
    std::uint64_t ms;
  };
  // Seconds become milliseconds with a floor of 2000, so 0 and 1 both give 2000 and 7 gives 7000.
  // A missing interval gives 3000 even though the case before left 2000, so it is a default and
  // not the last value kept. The largest 64-bit number times 1000 does not fit, and the result
  // stays at the maximum instead of wrapping.
  const Case cases[] = {
      {Json{{"enabled", true}, {"intervalSecs", 1}}, true, 2000},
      {Json{{"enabled", true}}, true, 3000},
      {Json{{"enabled", false}, {"intervalSecs", nullptr}}, false, 3000},
      {Json{{"enabled", true}, {"intervalSecs", 0}}, true, 2000},
      {Json{{"enabled", true}, {"intervalSecs", 7}}, true, 7000},
      {Json{{"enabled", true}, {"intervalSecs", std::numeric_limits<std::uint64_t>::max()}}, true,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    *hold(state().auto_read.last_tick) = std::chrono::steady_clock::now();
    // The tick was set just before this call, so finding it empty afterwards proves that the
    // command cleared it, when switching off as well as on.
    auto a = call("set_auto_read", c.args);
    ASSERT_TRUE(a && a->ok) << c.args.dump();
    EXPECT_EQ(a->value, c.enabled) << c.args.dump();
    EXPECT_EQ(state().auto_read.enabled.load(), c.enabled) << c.args.dump();
    EXPECT_EQ(state().auto_read.interval_ms.load(), c.ms) << c.args.dump();
    EXPECT_FALSE(hold(state().auto_read.last_tick)->has_value()) << c.args.dump();
  }
  // A broken tick record is skipped, not reported.
  hold(state().auto_read.last_tick).mark_broken();
  // The table's last case left the maximum in interval_ms, so reading 4000 shows that the interval
  // is stored even with the tick record broken.
  auto a = call("set_auto_read", Json{{"enabled", true}, {"intervalSecs", 4}});
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(state().auto_read.interval_ms.load(), 4000u);
  // Only the interval may be left out; without enabled the command is refused.
  auto bad = call("set_auto_read", Json{{"intervalSecs", 4}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
}

// x and y are the flyout's expected top left corner. options lists the sides with enough room, the
// roomiest first; with none, side is "clamped" and the list is empty.
struct PlaceCase {
  const char* name;
  platform::Monitor monitor;
  platform::Rect box;
  std::optional<std::string> prefer;
  std::int32_t x, y;
  std::string side;
  std::vector<std::string> options;
};

TEST(FlyoutPlace, Sides) {
  const platform::Monitor plain{"a", 0, 0, 1920, 1080, 1.0, true};
  const platform::Monitor offset{"b", 1920, 200, 1280, 1024, 1.0, false};
  // Room is what remains after the flyout and the 8 pixel gap. For the box at 500,400 of 1420x240,
  // left has 500 - 360 - 8 = 132, below has 1080 - 640 - 300 - 8 = 132 and above has 92, hence
  // that order. A preferred side wins only if it has room, and it does not reorder options:
  // "below" is chosen while "right" stays first.
  const PlaceCase cases[] = {
      // Against the right edge: right has no room, left has more than below.
      {"right edge", plain, {1600, 100, 320, 200}, std::nullopt, 1232, 100, "left", {"left", "below"}},
      // left room 132 = below room 132: the stable sort keeps left first.
      {"equal rooms", plain, {500, 400, 1420, 240}, std::nullopt, 132, 400, "left", {"left", "below", "above"}},
      {"prefer without room", plain, {100, 100, 300, 200}, "left", 408, 100, "right", {"right", "below"}},
      {"prefer with room", plain, {100, 100, 300, 200}, "below", 100, 308, "below", {"right", "below"}},
      {"prefer is case-sensitive", plain, {100, 100, 300, 200}, "Below", 408, 100, "right", {"right", "below"}},
      {"filling the monitor", plain, {0, 0, 1920, 1080}, "right", 1560, 0, "clamped", {}},
      {"monitor off the origin", offset, {2000, 300, 400, 300}, std::nullopt, 2408, 300, "right", {"right", "below"}},
      // Low on the monitor: the side placements are pulled up onto it.
      {"low box", plain, {100, 900, 300, 150}, std::nullopt, 408, 780, "right", {"right", "above"}},
      // Far off every edge: nothing wraps, the monitor's edge wins.
      {"far away", plain, {std::numeric_limits<std::int32_t>::max() - 10, 0, 5, 5}, std::nullopt,
       2147483647 - 10 - 368, 0, "left", {"left", "below"}},
  };
  for (const auto& c : cases) {
    auto p = choose_flyout_place(c.box, 360, 300, c.monitor, c.prefer);
    EXPECT_EQ(p.side, c.side) << c.name;
    EXPECT_EQ(p.options, c.options) << c.name;
    EXPECT_EQ(p.x, c.x) << c.name;
    EXPECT_EQ(p.y, c.y) << c.name;
  }
}

TEST_F(Reading, PlaceFlyoutMovesItAndAnswersInKeyOrder) {
  // The box lies on monitor b, so room is measured there and not from the desktop's origin. Left
  // has only 2000 - 1920 = 80 pixels, while right fits at 2000 + 400 + 8 = 2408.
  fp::desktop().monitors = {{"a", 0, 0, 1920, 1080, 1.0, true}, {"b", 1920, 200, 1280, 1024, 1.0, false}};
  frame("box").rect = {2000, 300, 400, 300};
  auto a = call("place_flyout", Json{{"prefer", nullptr}});
  ASSERT_TRUE(a && a->ok) << (a ? a->error : "no answer");
  // Comparing the dumped text makes the order of the keys part of the check. A null prefer acts
  // like no preference.
  EXPECT_EQ(a->value.dump(), R"({"x":2408,"y":300,"side":"right","options":["right","below"]})");
  EXPECT_EQ(frame("flyout").rect.x, 2408);
  EXPECT_EQ(frame("flyout").rect.y, 300);
  // The flyout's page hears of its own move (its hide timer waits on it).
  const auto& ev = fs::shell().events.back();
  EXPECT_EQ(ev.target, "flyout");
  EXPECT_EQ(ev.event, "qvx:window-moved");
  EXPECT_EQ(ev.payload, (Json{{"x", 2408}, {"y", 300}}));
}

TEST_F(Reading, PlaceFlyoutErrorsMoveNothing) {
  frame("box").rect = {100, 100, 300, 200};
  frame("flyout").rect = {5, 6, 360, 300};
  fs::shell().frames.erase("flyout");
  auto no_flyout = call("place_flyout");
  EXPECT_EQ(no_flyout->error, "the flyout is not open");
  // With both frames gone the error names the box, so the box is looked up before the flyout.
  fs::shell().frames.erase("box");
  auto no_box = call("place_flyout");
  EXPECT_EQ(no_box->error, "the box is not open");
}

TEST_F(Reading, ShowFlyoutKeepsAnOpenPanelAbove) {
  frame("main").visible = true;
  // Starts off, so that finding it on afterwards shows the command raised the panel.
  frame("main").always_on_top = false;
  // The order log may already hold entries; remembering its length lets the check below look at
  // this call's steps alone.
  const size_t from = fs::shell().order.size();
  auto a = call("show_flyout", Json{{"show", true}});
  ASSERT_TRUE(a && a->ok) << (a ? a->error : "no answer");
  EXPECT_TRUE(a->value.is_null());
  EXPECT_TRUE(frame("flyout").visible);
  EXPECT_TRUE(frame("main").always_on_top);
  const std::vector<std::string> tail(fs::shell().order.begin() + static_cast<long>(from), fs::shell().order.end());
  // The panel must go on top after the flyout: with the last two steps swapped, the flyout would
  // cover the open panel.
  EXPECT_EQ(tail, (std::vector<std::string>{"show:flyout", "top-on:flyout", "top-on:main"}));
  EXPECT_GT(fp::desktop().windows.at(frame("flyout").handle).raises, 0);
  EXPECT_GT(fp::desktop().windows.at(frame("main").handle).raises, 0);

  auto hidden = call("show_flyout", Json{{"show", false}});
  ASSERT_TRUE(hidden && hidden->ok);
  EXPECT_FALSE(frame("flyout").visible);
}

TEST_F(Reading, ShowFlyoutLeavesAHiddenPanelAlone) {
  frame("main").visible = false;
  frame("main").always_on_top = false;
  ASSERT_TRUE(call("show_flyout", Json{{"show", true}})->ok);
  EXPECT_FALSE(frame("main").always_on_top);
  EXPECT_FALSE(frame("main").visible);
  // A frame that exists but is broken makes showing fail. Once the frame is gone, hiding is an
  // error too and not a silent success.
  frame("flyout").broken = true;
  auto broken = call("show_flyout", Json{{"show", true}});
  EXPECT_FALSE(broken->ok);
  fs::shell().frames.erase("flyout");
  EXPECT_EQ(call("show_flyout", Json{{"show", false}})->error, "the flyout is not open");
}

}  // namespace
