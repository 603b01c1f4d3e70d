// The watcher's pass over the fake shell and desktop, with a fake clock:
// foreground tracking, click-through of locked frames, re-pinning and the
// auto-read tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>

#include "core/drag.hpp"
#include "core/locks.hpp"
#include "main/app.hpp"
#include "core/state.hpp"
#include "core/watcher.hpp"
#include "core/windows.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using namespace std::chrono_literals;
using platform::Pointer;
using platform::Rect;
namespace fs = shell::fake;
namespace fp = platform::fake;

namespace {

// Plain made-up handles. SetUp gives kGameChild the parent kGame and kBoxChild the parent "box",
// so tests can tell a raw foreground window from its top level.
constexpr platform::NativeHandle kGame = 0x9000000;
constexpr platform::NativeHandle kGameChild = 0x9000100;
constexpr platform::NativeHandle kOther = 0x9100000;
constexpr platform::NativeHandle kBoxChild = 0x7777;
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

fs::FakeFrame& frame(const std::string& label) { return testing_support::fake_frame(label); }

class Watcher : public ::testing::Test {
 protected:
  // The order matters: the fakes are emptied first, then the state is created, and then each frame
  // of the fake shell gets a window entry under its handle. The flags and counters are globals
  // that outlive a test, so they are set back by hand. Tests that loop over cases call SetUp again
  // for a fresh start; it does not touch t, so the fake clock runs on from case to case.
  void SetUp() override {
    fp::reset();
    fs::reset();
    create_state();
    TOPMOST_SUSPENDED = false;
    DRAGGING = false;
    WATCH_TICK = 0;
    LAST_FOREGROUND = 0;
    for (auto& [label, f] : fs::shell().frames) fp::desktop().windows[f.handle] = {};
    fp::desktop().windows[kBoxChild].parent = frame("box").handle;
    // Indexing creates a default entry, which makes the handle a known top-level window without a
    // parent.
    fp::desktop().windows[kGame];
    fp::desktop().windows[kGameChild].parent = kGame;
    fp::desktop().windows[kOther];
    for (const char* label : {"main", "puck", "box", "flyout"}) frame(label).visible = true;
    // On screen the box covers x 100 to 519 and y 200 to 459. The cursor positions in the tests
    // below are chosen against these numbers.
    frame("box").rect = {100, 200, 420, 260};
  }
  // Clears the two flags that would hold back pins and ticks in whichever test runs next in this
  // process.
  void TearDown() override {
    TOPMOST_SUSPENDED = false;
    DRAGGING = false;
  }

  // The fake clock. The passes read it through a lambda when they need the time, so adding to t
  // between two passes is all it takes to let time go by.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1h;
  // A pass and then the loop work it handed over.
  void pass() {
    // The pass only queues its click-through switches on the loop. Without the drain a test would
    // look at the frame before the switch had been applied.
    watch_pass([this] { return t; });
    fs::drain();
  }
  // Replaces the script with one answer and rewinds it. That answer serves the passes that follow
  // as well, until the next call.
  void cursor(std::optional<Pointer> p) { fp::desktop().pointer_script = {p}; fp::desktop().pointer_next = 0; }
  // Writes the lock straight into the state. Unlike set_window_lock this does not wake the thread,
  // so the frame changes when the next pass judges it.
  void lock(const std::string& label, std::vector<LiveRect> live) { (*hold(state().locks))[label] = std::move(live); }
  // Counts the tick events since the last SetUp and leaves them in place, so expected values are
  // running totals, unlike those of pinned().
  int ticks() {
    int n = 0;
    for (const auto& e : fs::shell().events)
      if (e.event == "qvx:auto-read") {
        EXPECT_EQ(e.target, "");
        EXPECT_EQ(e.payload, shell::Json::object());
        ++n;
      }
    return n;
  }
  // Counts the calls made to the frame, including those that set the state it already had. This is
  // how tests tell "set again" from "left alone".
  int switches(const std::string& label) {
    return static_cast<int>(std::count(fs::shell().order.begin(), fs::shell().order.end(), "click-through:" + label));
  }
  // Translates the raised handles back to labels, in the order they were raised. It empties the
  // list, so each call reports what happened since the one before, and a bare call throws away
  // pins a test does not care about.
  std::vector<std::string> pinned() {
    std::vector<std::string> out;
    for (auto h : fp::desktop().raised)
      for (auto& [label, f] : fs::shell().frames)
        if (f.handle == h) out.push_back(label);
    fp::desktop().raised.clear();
    return out;
  }
  // Sets the fields directly, without the command's wake-up and without any lower bound on the
  // interval; the 2000 ms floor has to come from the watcher.
  void enable_auto(std::uint64_t ms) {
    state().auto_read.enabled = true;
    state().auto_read.interval_ms = ms;
  }
};

// Comparisons with this list check the order too: "box" is raised first and "main" last.
const std::vector<std::string> kAllFour = {"box", "flyout", "puck", "main"};

}  // namespace

// ---- the hit test --------------------------------------------------------------

TEST(WatcherHit, HalfOpenWindowAndLiveRectangles) {
  // Half-open edges: x 520 and y 460 are the first positions outside the window.
  const Rect win{100, 200, 420, 260};
  const std::vector<LiveRect> read{{10, 5, 40, 20}};  // screen x 110..149, y 205..224
  struct Case {
    const char* what;
    std::int32_t cx, cy;
    std::vector<LiveRect> live;
    bool takes;
  };
  // A live rectangle is relative to the window and clipped by it. In the second of two, 100 + 290
  // gives x 390 to 419, so 400 is inside. The one past the right edge spans 500 to 699, yet 530
  // misses because the window ends at 519. The negative width would reach from 100 to 110 if it
  // were normalised, and 105 would then wrongly hit.
  const Case cases[] = {
      {"over the button", 120, 210, read, true},
      {"its top-left corner", 110, 205, read, true},
      {"its last pixel", 149, 224, read, true},
      {"its right edge", 150, 210, read, false},
      {"its bottom edge", 120, 225, read, false},
      {"left of it", 109, 210, read, false},
      {"inside the window, off the button", 300, 300, read, false},
      {"an empty list", 120, 210, {}, false},
      {"the second of two", 400, 400, {{10, 5, 40, 20}, {290, 190, 30, 30}}, true},
      {"a live rectangle past the window's right edge", 530, 210, {{400, 0, 200, 50}}, false},
      {"the window's right edge", 520, 210, {{0, 0, 1000, 1000}}, false},
      {"a zero-width rectangle", 110, 210, {{10, 5, 0, 20}}, false},
      {"a negative-width rectangle", 105, 210, {{10, 5, -10, 20}}, false},
      {"outside everything", 5, 5, read, false},
  };
  for (const auto& c : cases) EXPECT_EQ(takes_cursor(win, c.live, c.cx, c.cy), c.takes) << c.what;
}

TEST(WatcherHit, SumsPastTheSignedRangeDoNotWrap) {
  // In 32 bits x + r.x + r.w wraps negative and a cursor right over the
  // rectangle would miss it.
  const Rect far{kMax - 100, kMax - 100, 100, 100};
  // The live rectangle starts at kMax - 50 and its sum ends at kMax + 50, past the signed range.
  // The cursor at kMax - 1 is on the last pixel of the window and inside both.
  EXPECT_TRUE(takes_cursor(far, {{50, 50, 100, 100}}, kMax - 1, kMax - 1));
  // One pixel left of the live rectangle's edge at kMax - 50, so the wide sums must not make it
  // too generous either.
  EXPECT_FALSE(takes_cursor(far, {{50, 50, 100, 100}}, kMax - 51, kMax - 1));
  // A huge offset never folds back onto the window.
  const Rect near{-100, -100, 400, 400};
  // The cursor is inside the window, which spans -100 to 299, but the live rectangle starts at
  // kMax - 100.
  EXPECT_FALSE(takes_cursor(near, {{kMax, kMax, kMax, kMax}}, 0, 0));
  // Here the window's own right edge, kMax - 10 + kMax, leaves the range. The cursor is ten pixels
  // left of the window and must miss.
  EXPECT_FALSE(takes_cursor({kMax - 10, 0, kMax, 10}, {{0, 0, 5, 5}}, kMax - 20, 2));
}

// ---- click-through ---------------------------------------------------------------

TEST_F(Watcher, LockedBoxTakesTheCursorOnlyOverALiveRectangle) {
  lock("box", {{10, 5, 40, 20}});
  // Relative to the box this is (20, 10), inside the live rectangle, which spans 10 to 49 and 5 to
  // 24.
  cursor(Pointer{120, 210});
  pass();
  EXPECT_FALSE(frame("box").click_through);

  cursor(Pointer{150, 210});  // the button's right edge
  pass();
  EXPECT_TRUE(frame("box").click_through);
  ASSERT_EQ(frame("box").live.size(), 1u);
  const Rect r = frame("box").live[0];
  EXPECT_EQ(std::make_tuple(r.x, r.y, r.w, r.h), std::make_tuple(10, 5, 40, 20)) << "the live rectangles keep input";

  cursor(Pointer{120, 210});
  pass();
  EXPECT_FALSE(frame("box").click_through);
  // Set on every pass, whether or not it changed.
  pass();
  // Four passes, four calls: the last one repeated the state of the third.
  EXPECT_EQ(switches("box"), 4);
}

TEST_F(Watcher, EmptyListIsClickThroughEverywhereAndOutsideEveryWindowAllAre) {
  lock("box", {});
  // The flyout covers x 600 to 899 and is live all over, so it is the cursor's place over the box
  // that makes it click-through.
  frame("flyout").rect = {600, 200, 300, 400};
  lock("flyout", {{0, 0, 300, 400}});
  cursor(Pointer{120, 210});  // over the box
  pass();
  EXPECT_TRUE(frame("box").click_through);
  EXPECT_TRUE(frame("box").live.empty());
  EXPECT_TRUE(frame("flyout").click_through);

  cursor(Pointer{1800, 1000});
  pass();
  EXPECT_TRUE(frame("box").click_through);
  EXPECT_TRUE(frame("flyout").click_through);
  EXPECT_FALSE(frame("main").click_through) << "an unlocked frame is left alone";
  // The flag alone could have been set and set back; the count shows that the pass made no call
  // for a frame without a lock.
  EXPECT_EQ(switches("main"), 0);
}

TEST_F(Watcher, ClickThroughIsSkippedWhenSomethingCannotBeKnown) {
  lock("box", {{10, 5, 40, 20}});
  lock("ghost", {{0, 0, 10, 10}});  // no window has that label
  // Starts from the opposite of what a pass over (120, 210) would set, so a pass that judged the
  // box in spite of the failure would show.
  frame("box").click_through = true;

  cursor(std::nullopt);  // the cursor cannot be read
  pass();
  EXPECT_EQ(switches("box"), 0);

  cursor(Pointer{120, 210});
  // The cursor is known again, but without the frame's position there is nothing to compare it
  // with.
  frame("box").broken = true;  // the position question fails
  pass();
  frame("box").broken = false;
  EXPECT_EQ(switches("box"), 0);
  EXPECT_TRUE(frame("box").click_through) << "keeps its last state";

  // Now the lock table itself cannot be held, so the pass does not know which frames are locked.
  state().locks.broken = true;
  pass();
  EXPECT_EQ(switches("box"), 0);
  EXPECT_TRUE(frame("box").click_through);

  state().locks.broken = false;
  pass();
  // The first pass with everything readable makes the first switch. A count of one also confirms
  // that the three before it made none.
  EXPECT_EQ(switches("box"), 1);
  EXPECT_FALSE(frame("box").click_through);
}

TEST_F(Watcher, ALockCallBetweenThePassAndItsSwitchStands) {
  // A pass decides first and switches later, on the loop. A lock call that lands in between is
  // newer than the decision, so the queued switch must give way to it.
  cursor(Pointer{1800, 1000});  // off the box: the pass would make it click-through
  struct Case {
    const char* what;
    std::function<void()> in_the_gap;
    bool click_through;
    std::vector<Rect> live;
  };
  // The stale switch would set click-through with the live rectangle at x 10. In the first case
  // the flag gives it away; in the second the flag is true either way, and the live list has to
  // tell old from new.
  const Case cases[] = {
      {"unlocked", [] { ASSERT_TRUE(set_window_lock("box", false, {}).ok); }, false, {}},
      {"locked again with other controls",
       [] { ASSERT_TRUE(set_window_lock("box", true, {{1, 2, 3, 4}}).ok); }, true, {{1, 2, 3, 4}}},
  };
  for (const auto& c : cases) {
    // Laid again for each case, since the call in the gap removed or replaced it.
    lock("box", {{10, 5, 40, 20}});
    // Calls watch_pass directly because pass() would drain the loop and close the gap.
    watch_pass([this] { return t; });  // its switch waits on the loop
    c.in_the_gap();
    fs::drain();
    EXPECT_EQ(frame("box").click_through, c.click_through) << c.what;
    // Stops here on a size mismatch, which keeps the indexing below in range.
    ASSERT_EQ(frame("box").live.size(), c.live.size()) << c.what;
    for (std::size_t i = 0; i < c.live.size(); ++i)
      EXPECT_EQ(std::make_tuple(frame("box").live[i].x, frame("box").live[i].w), std::make_tuple(c.live[i].x, c.live[i].w))
          << c.what;
  }
}

// ---- foreground ---------------------------------------------------------------

TEST_F(Watcher, RemembersTheTopLevelOfAForeignForegroundOnly) {
  struct Step {
    platform::NativeHandle fg;
    std::optional<platform::NativeHandle> remembered;
  };
  // The steps share one state: each remembered value is what the earlier steps left unless the
  // step brings a foreign window.
  const Step steps[] = {
      {0, std::nullopt},               // nothing in front
      {kGameChild, kGame},             // a child of the game: its top level
      {frame("box").handle, kGame},    // our own frame changes nothing
      {kBoxChild, kGame},              // nor a child of it
      {kOther, kOther},
  };
  for (const auto& s : steps) {
    fp::desktop().foreground = s.fg;
    pass();
    EXPECT_EQ(*hold(state().last_foreign), s.remembered) << s.fg;
    EXPECT_EQ(LAST_FOREGROUND.load(), s.fg) << "the raw foreground is kept for the next pass";
  }
}

// Each part of the pass stands alone: failing to store the foreign window must not cost the
// switch, the pins or the tick.
TEST_F(Watcher, BrokenLastForeignStoresNothingAndThePassGoesOn) {
  state().last_foreign.broken = true;
  lock("box", {});
  enable_auto(3000);
  fp::desktop().foreground = kGame;
  pass();
  // Mended before reading, since the test dereferences what hold() gives.
  state().last_foreign.broken = false;
  EXPECT_EQ(*hold(state().last_foreign), std::nullopt);
  EXPECT_EQ(switches("box"), 1);
  EXPECT_EQ(pinned(), kAllFour);
  EXPECT_EQ(ticks(), 1);
}

// ---- re-pinning --------------------------------------------------------------------

TEST_F(Watcher, PinsOnAForegroundChangeAndOnEvery17thPass) {
  fp::desktop().foreground = kGame;
  pass();
  EXPECT_EQ(pinned(), kAllFour) << "the first pass that sees a window re-pins, panel last";
  // Passes 2 to 16 see the same foreground and are no multiples of 17. One look at pinned()
  // afterwards covers all fifteen.
  for (int n = 2; n <= 16; ++n) pass();
  EXPECT_TRUE(pinned().empty());
  pass();  // the 17th
  EXPECT_EQ(pinned(), kAllFour);
  // Pass 18 pins because of the change. The count is not restarted by it, so the next beat is
  // still at 34 and not at 35.
  fp::desktop().foreground = kOther;
  pass();
  EXPECT_EQ(pinned(), kAllFour);
  for (int n = 19; n <= 33; ++n) pass();
  EXPECT_TRUE(pinned().empty());
  pass();  // the 34th
  EXPECT_EQ(pinned(), kAllFour);
  EXPECT_EQ(WATCH_TICK.load(), 34u);
}

// Three ways of not showing: hidden, visible but minimised, and gone from the shell altogether.
TEST_F(Watcher, OnlyShowingFramesArePinned) {
  frame("flyout").visible = false;
  frame("main").minimized = true;
  fs::shell().frames.erase("puck");
  fp::desktop().foreground = kGame;
  pass();
  EXPECT_EQ(pinned(), (std::vector<std::string>{"box"}));
}

TEST_F(Watcher, SuspendedPinsNothingButTheCountAndForegroundAdvance) {
  TOPMOST_SUSPENDED = true;
  // Each pass sees a new foreground, so each would pin if it were not suspended.
  for (auto fg : {kGame, kOther, kGame}) {
    fp::desktop().foreground = fg;
    pass();
  }
  EXPECT_TRUE(pinned().empty());
  EXPECT_EQ(WATCH_TICK.load(), 3u);
  EXPECT_EQ(LAST_FOREGROUND.load(), kGame);
  TOPMOST_SUSPENDED = false;
  // A change seen during the suspension is used up and not made good later. Pinning resumes with
  // the next change or beat, here the change to kOther on pass 5.
  pass();  // the same foreground as the previous pass, and no beat
  EXPECT_TRUE(pinned().empty());
  fp::desktop().foreground = kOther;
  pass();
  EXPECT_EQ(pinned(), kAllFour);
}

TEST_F(Watcher, ASuspensionBegunWhileThePassWaitsForTheLoopPinsNothing) {
  // The Save As command runs on the loop while the pass, past its first
  // suspension question, waits there for the frames' handles.
  std::optional<TopmostGuard> dialog;
  // The count of 1 shows that the pass is already under way, and the check on dialog makes the
  // suspension begin once although the hook may run for several pieces of loop work.
  fs::shell().loop_work_first = [&] {
    if (WATCH_TICK.load() == 1 && !dialog) dialog.emplace(suspend_topmost());
  };
  fp::desktop().foreground = kGame;
  pass();
  // The hook refers to the local dialog, so it is taken out before it can run at a later time.
  fs::shell().loop_work_first = nullptr;
  ASSERT_TRUE(dialog);
  // The pass had a foreground change and had found no suspension at first, so it must ask again
  // before it raises anything.
  EXPECT_TRUE(pinned().empty());
  for (const char* label : {"puck", "box", "flyout"}) EXPECT_FALSE(frame(label).always_on_top) << label;
  // Destroying the guard ends the suspension and pins by itself, without a pass. It has its own
  // order and leaves out "main".
  dialog.reset();
  EXPECT_EQ(pinned(), (std::vector<std::string>{"puck", "box", "flyout"})) << "the dialog's end pins them again";
}

TEST_F(Watcher, TheCountWrapsIn32BitsOntoTheBeat) {
  fp::desktop().foreground = kGame;
  pass();
  pinned();
  // The foreground stays the same and the first pins were thrown away, so those found below can
  // come from the beat alone.
  WATCH_TICK = std::numeric_limits<std::uint32_t>::max();
  pass();  // n wraps to 0, a multiple of 17
  EXPECT_EQ(WATCH_TICK.load(), 0u);
  EXPECT_EQ(pinned(), kAllFour);
}

// ---- auto-read -----------------------------------------------------------------------

TEST_F(Watcher, TicksComeAtTheIntervalWithA2000MsFloor) {
  struct Case {
    std::uint64_t interval_ms;
    std::chrono::milliseconds gap;  // the interval that results
  };
  // 500 and 0 are raised to 2000; 2000 itself and anything above are used as given.
  const Case cases[] = {{3000, 3000ms}, {2000, 2000ms}, {500, 2000ms}, {0, 2000ms}, {10000, 10000ms}};
  for (const auto& c : cases) {
    SetUp();
    // Has to follow SetUp, which creates the state anew.
    enable_auto(c.interval_ms);
    pass();
    EXPECT_EQ(ticks(), 1) << "the first pass after enabling ticks at once";
    // One millisecond short of due gives no tick, and one more gives it: the tick comes when the
    // elapsed time equals the interval.
    t += c.gap - 1ms;
    pass();
    EXPECT_EQ(ticks(), 1) << c.interval_ms;
    t += 1ms;
    pass();
    EXPECT_EQ(ticks(), 2) << c.interval_ms;
    EXPECT_EQ(**hold(state().auto_read.last_tick), t);
  }
}

TEST_F(Watcher, NoTickWhenDisabledHiddenMissingOrDragging) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // Each arrangement runs after enable_auto, on a fresh state with no stamp, where a tick would
  // otherwise come at once.
  const Case cases[] = {
      {"disabled", [] { state().auto_read.enabled = false; }},
      {"box hidden", [] { frame("box").visible = false; }},
      {"box minimised", [] { frame("box").minimized = true; }},
      {"no box", [] { fs::shell().frames.erase("box"); }},
      {"dragging", [] { DRAGGING = true; }},
  };
  for (const auto& c : cases) {
    SetUp();
    enable_auto(3000);
    c.arrange();
    pass();
    EXPECT_EQ(ticks(), 0) << c.what;
    // The stamp must stay unset too; a stamp without a tick would delay the first real one by a
    // whole interval.
    EXPECT_EQ(*hold(state().auto_read.last_tick), std::nullopt) << c.what;
    DRAGGING = false;
  }
}

TEST_F(Watcher, ADueTickWaitsOutADragAndComesOnTheFirstPassAfter) {
  enable_auto(3000);
  pass();
  const auto stamped = t;
  DRAGGING = true;
  t += 5000ms;
  pass();
  EXPECT_EQ(ticks(), 1);
  EXPECT_EQ(**hold(state().auto_read.last_tick), stamped) << "left as it was";
  DRAGGING = false;
  // 5060 ms after the old stamp the tick is due. Had the drag's pass stamped the time, only 60 ms
  // would have passed and nothing would come.
  t += 60ms;
  pass();
  EXPECT_EQ(ticks(), 2);
}

TEST_F(Watcher, BrokenTickStampStopsTicksButNotThePass) {
  enable_auto(3000);
  state().auto_read.last_tick.broken = true;
  fp::desktop().foreground = kGame;
  // The passes are 5 s apart, so each would be due. With no readable stamp the watcher cannot
  // tell, and it stays silent instead of ticking on every pass.
  for (int i = 0; i < 3; ++i, t += 5000ms) pass();
  EXPECT_EQ(ticks(), 0);
  EXPECT_EQ(*hold(state().last_foreign), kGame);
}

// ---- waiting between passes -------------------------------------------------------------

// The thread's turns with the fake desktop's wait moving the fake clock on:
// by the whole timeout, or by what a step of the test says before it ends
// the wait early.
class WatcherWaits : public Watcher {
 protected:
  // Clears what the turns carry between them as well, because tests call SetUp once per case. The
  // wait function goes in after the base SetUp, which resets the fake desktop.
  void SetUp() override {
    Watcher::SetUp();
    last = PassSeen{};
    settle = 0;
    early = nullptr;
    fp::desktop().foreground = kGame;
    fp::desktop().wait = [this](std::chrono::milliseconds timeout) {
      if (early) {
        // The step is taken out before it runs, so it serves a single wait and the next one times
        // out again unless a new step is set.
        auto step = std::move(early);
        early = nullptr;
        return step(timeout);
      }
      t += timeout;
      return platform::DesktopWait::TimedOut;
    };
  }
  // What the next wait does instead of timing out.
  std::function<platform::DesktopWait(std::chrono::milliseconds)> early;
  // What the previous pass saw, handed to the next turn together with settle, as the thread's loop
  // would carry it.
  PassSeen last;
  int settle = 0;
  // One round of the thread: wait, then pass, then the loop work. It returns the timeout the wait
  // was asked for, not how long it lasted, so a wait cut short still reports its full length.
  std::chrono::milliseconds turn() {
    const std::size_t before = fp::desktop().waits.size();
    last = watch_turn(last, settle, [this] { return t; });
    fs::drain();
    EXPECT_EQ(fp::desktop().waits.size(), before + 1);
    return fp::desktop().waits.back();
  }
  // Ends the wait after `after`, as the desktop or another thread would.
  void end_early(std::chrono::milliseconds after, std::function<void()> news, platform::DesktopWait why) {
    early = [this, after, news, why](std::chrono::milliseconds timeout) {
      EXPECT_GT(timeout, after) << "the news comes inside the wait";
      t += after;
      // News that should wake the thread is checked for a real wake-up. The fake wait would end
      // anyway, and a missing call would otherwise go unnoticed.
      const int wakes = fp::desktop().wakes;
      if (news) news();
      if (why == platform::DesktopWait::Woken) EXPECT_GT(fp::desktop().wakes, wakes) << "the core woke the thread";
      return why;
    };
  }
};

TEST_F(WatcherWaits, QuietTurnsWaitForTheBeatAndKeepItsPeriod) {
  EXPECT_EQ(turn(), 60ms) << "the first pass comes one pass after the start";
  EXPECT_EQ(pinned(), kAllFour);
  // Pass 1 is done and the beat is at 17, so sixteen periods remain. The one long wait counts for
  // all of them.
  EXPECT_EQ(turn(), 16 * 60ms);
  EXPECT_EQ(WATCH_TICK.load(), 17u);
  EXPECT_EQ(pinned(), kAllFour);
  for (std::uint32_t beat = 2; beat <= 4; ++beat) {
    EXPECT_EQ(turn(), 17 * 60ms);
    EXPECT_EQ(WATCH_TICK.load(), 17 * beat);
    EXPECT_EQ(pinned(), kAllFour);
  }
  EXPECT_EQ(ticks(), 0);
}

TEST_F(WatcherWaits, OnePassAtATimeWhileAFrameIsLockedOrNothingIsAnnounced) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // A lock needs the cursor followed, and without a window manager's announcements a foreground
  // change has to be looked for. Twenty turns go past the beat at 17 to show that it does not
  // lengthen the wait.
  const Case cases[] = {
      {"a locked frame", [this] { lock("box", {{10, 5, 40, 20}}); cursor(Pointer{120, 210}); }},
      {"a locked frame, the cursor unreadable", [this] { lock("box", {}); cursor(std::nullopt); }},
      {"no window manager", [] { fp::desktop().announced = false; }},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(turn(), 60ms) << c.what;
    EXPECT_EQ(WATCH_TICK.load(), 20u) << c.what;
  }
}

TEST_F(WatcherWaits, ALockDuringALongWaitWakesTheThreadAndTheCursorIsFollowedAtOnce) {
  turn();
  cursor(Pointer{120, 210});  // over the Read button
  // 300 ms hold five periods of 60 ms, which takes the count from 1 to 6.
  end_early(300ms, [] { ASSERT_TRUE(set_window_lock("box", true, {{10, 5, 40, 20}}).ok); },
            platform::DesktopWait::Woken);
  EXPECT_EQ(turn(), 16 * 60ms);
  EXPECT_FALSE(frame("box").click_through) << "the pass right after the lock judged the cursor";
  EXPECT_EQ(WATCH_TICK.load(), 6u) << "the cut wait stood for the five passes that fit in it";
  EXPECT_EQ(turn(), 60ms);
  cursor(Pointer{1800, 1000});
  EXPECT_EQ(turn(), 60ms);
  EXPECT_TRUE(frame("box").click_through);

  // Unlocked, the next wait is long again.
  end_early(10ms, [] { ASSERT_TRUE(set_window_lock("box", false, {}).ok); }, platform::DesktopWait::Woken);
  EXPECT_EQ(turn(), 60ms);
  EXPECT_EQ(WATCH_TICK.load(), 9u) << "a wait cut inside its first pass still counts one";
  EXPECT_EQ(turn(), (17 - 9) * 60ms);
  EXPECT_EQ(WATCH_TICK.load(), 17u);
}

TEST_F(WatcherWaits, AForegroundChangeDuringALongWaitRepinsAtOnceAndTheBeatKeepsItsCount) {
  turn();
  turn();  // the beat at 17
  pinned();
  // 400 ms hold six whole periods: 17 + 6 = 23, and 11 more lead to 34.
  end_early(400ms, [] { fp::desktop().foreground = kOther; }, platform::DesktopWait::Announced);
  EXPECT_EQ(turn(), 17 * 60ms);
  EXPECT_EQ(pinned(), kAllFour);
  EXPECT_EQ(*hold(state().last_foreign), kOther);
  EXPECT_EQ(WATCH_TICK.load(), 17u + 6u);
  EXPECT_EQ(turn(), 11 * 60ms) << "the rest of the way to the beat";
  EXPECT_EQ(WATCH_TICK.load(), 34u);
  EXPECT_EQ(pinned(), kAllFour);

  // A wait that was cut late never counts past the beat it waited for.
  end_early(16 * 60ms + 59ms, [] { fp::desktop().foreground = kGame; }, platform::DesktopWait::Announced);
  turn();
  EXPECT_EQ(WATCH_TICK.load(), 50u);
  EXPECT_EQ(pinned(), kAllFour);
  EXPECT_EQ(turn(), 60ms);
  EXPECT_EQ(WATCH_TICK.load(), 51u);
  EXPECT_EQ(pinned(), kAllFour);
}

TEST_F(WatcherWaits, SuspendedThePinsWaitButTheTurnsStillKeepTheBeat) {
  turn();
  pinned();
  TOPMOST_SUSPENDED = true;
  // The beat at 17 passes without pins and is not made up for; the next chance is the one at 34.
  EXPECT_EQ(turn(), 16 * 60ms);
  EXPECT_TRUE(pinned().empty());
  TOPMOST_SUSPENDED = false;
  EXPECT_EQ(turn(), 17 * 60ms);
  EXPECT_EQ(pinned(), kAllFour);
}

TEST_F(WatcherWaits, AutoReadTicksAtItsIntervalAcrossLongWaits) {
  struct Case {
    std::uint64_t interval_ms;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {{3000, 3000ms}, {500, 2000ms}, {10000, 10000ms}};
  for (const auto& c : cases) {
    SetUp();
    enable_auto(c.interval_ms);
    const auto start = t;
    std::vector<std::chrono::steady_clock::time_point> at;
    int turns = 0;
    // A minute of fake time, enough for several ticks even at the 10 s interval.
    while (t - start < 60s) {
      const int before = ticks();
      turn();
      ++turns;
      // The clock moves in the wait and not in the pass, so t is still the time of the pass that
      // ticked.
      if (ticks() > before) at.push_back(t);
      const auto pins = pinned();
      // The first turn is left out below because its foreground change pins off the beat.
      if (WATCH_TICK.load() % kRepinEvery == 0) EXPECT_EQ(pins, kAllFour) << c.interval_ms;
      else if (turns > 1) EXPECT_TRUE(pins.empty()) << "a tick's pass pins nothing";
    }
    ASSERT_GE(at.size(), 2u);
    EXPECT_EQ(at.front(), start + 60ms) << "the first pass ticks";
    for (std::size_t i = 1; i < at.size(); ++i) {
      EXPECT_GE(at[i] - at[i - 1], c.gap) << c.interval_ms;
      EXPECT_LT(at[i] - at[i - 1], c.gap + 60ms) << "within a pass of its due time";
    }
    // A turn per beat and per tick, against a thousand 60 ms passes.
    EXPECT_LE(turns, 60000 / (17 * 60) + 2 * static_cast<int>(at.size()) + 2) << c.interval_ms;
  }
}

TEST_F(WatcherWaits, TurningAutoReadOnDuringALongWaitTicksAtOnce) {
  turn();
  end_early(500ms, [] {
    // Goes through the command instead of enable_auto, since the wake-up the command makes is part
    // of what is tested.
    auto a = testing_support::answer_of("set_auto_read", shell::Json{{"enabled", true}, {"intervalSecs", 2}});
    EXPECT_TRUE(a.ok);
  }, platform::DesktopWait::Woken);
  turn();
  EXPECT_EQ(ticks(), 1);
  // 500 ms made the count 1 + 8 = 9. The beat is 480 ms away and the next tick 2000 ms.
  EXPECT_EQ(turn(), 17 * 60ms - 9 * 60ms) << "to the beat, which comes before the next tick";
}

TEST_F(WatcherWaits, TheEndOfADragWakesTheThreadForTheDueTick) {
  enable_auto(3000);
  turn();
  EXPECT_EQ(ticks(), 1);
  DRAGGING = true;
  EXPECT_EQ(turn(), 16 * 60ms);
  EXPECT_EQ(turn(), 17 * 60ms);
  EXPECT_EQ(turn(), 17 * 60ms) << "no tick while dragging, so nothing to wake for but the beat";
  EXPECT_EQ(ticks(), 1);
  // Ending the drag has to clear the flag and wake the thread; otherwise the overdue tick would
  // wait for the next beat.
  end_early(200ms, [] { end_manual_drag("box"); }, platform::DesktopWait::Woken);
  turn();
  EXPECT_EQ(ticks(), 2);
}

TEST_F(WatcherWaits, AHiddenBoxIsWatchedAndItsReturnTicksAtOnce) {
  enable_auto(3000);
  frame("box").visible = false;
  turn();
  EXPECT_EQ(turn(), 16 * 60ms) << "no tick can come: the wait runs to the beat";
  EXPECT_EQ(ticks(), 0);
  // With auto-read on and the box hidden, the thread asks to be told when this window shows, so it
  // need not look again every 60 ms.
  EXPECT_EQ(fp::desktop().shown_watched, std::vector<platform::NativeHandle>{frame("box").handle});
  end_early(100ms, [this] { frame("box").visible = true; }, platform::DesktopWait::Shown);
  turn();
  EXPECT_EQ(ticks(), 1);
  EXPECT_TRUE(fp::desktop().shown_watched.empty()) << "shown, its state changes (every pin makes one) end nothing";
  // A few short turns in case the toolkit heard of the change late.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(turn(), 60ms);
  EXPECT_GT(turn(), 60ms);
}

// ---- start-up -------------------------------------------------------------------------

TEST_F(Watcher, SetUpStartsOneWatcherThread) {
  setup_app();
  // The fake shell keeps a list of started threads, so a second start would show here.
  EXPECT_EQ(fs::shell().threads.size(), 1u);
}

TEST_F(WatcherWaits, ALockedFrameSleepsWhileThePointerIsStillAndJudgesTheCursorAfterAMotion) {
  // Lets the desktop report pointer motion. Without this a locked frame costs a pass every 60 ms,
  // as in the earlier test.
  fp::desktop().pointer_watch_holds = true;
  lock("box", {{10, 5, 40, 20}});  // Read at (110, 205) to (150, 225)
  // Ten equal answers, so that pointer_next can move on with each question and serve as a counter.
  fp::desktop().pointer_script.assign(10, Pointer{1800, 1000});  // counts the questions
  EXPECT_EQ(turn(), 60ms) << "the first pass comes one pass after the start";
  pinned();
  EXPECT_EQ(fp::desktop().pointer_watched, std::vector<platform::NativeHandle>{frame("box").handle});
  EXPECT_TRUE(frame("box").click_through);
  // A still pointer: the waits run from beat to beat, the cursor asked only there.
  EXPECT_EQ(turn(), 16 * 60ms);
  EXPECT_EQ(turn(), 17 * 60ms);
  EXPECT_EQ(WATCH_TICK.load(), 34u);
  EXPECT_EQ(fp::desktop().pointer_next, 3u) << "one question for the pointer per pass";
  EXPECT_EQ(pinned(), (std::vector<std::string>{"box", "flyout", "puck", "main", "box", "flyout", "puck", "main"}));

  // The pointer comes over Read: the motion ends the wait and the pass judges it.
  end_early(500ms, [this] { cursor(Pointer{120, 210}); }, platform::DesktopWait::Moved);
  // 500 ms hold eight periods: 34 + 8 = 42.
  EXPECT_EQ(turn(), 17 * 60ms);
  EXPECT_FALSE(frame("box").click_through);
  EXPECT_EQ(WATCH_TICK.load(), 42u) << "the cut wait stood for the eight passes that fit in it";
  // Still moving: one more pass a pass later, and a motion then ends no
  // wait sooner than that.
  early = [this](std::chrono::milliseconds timeout) {
    t += timeout;  // heard inside the wait, told at its end
    cursor(Pointer{1800, 1000});
    return platform::DesktopWait::Moved;
  };
  EXPECT_EQ(turn(), 60ms);
  EXPECT_EQ(fp::desktop().moves_after.back(), 60ms);
  EXPECT_TRUE(frame("box").click_through) << "the pointer moved on, outside Read";
  EXPECT_EQ(turn(), 60ms) << "the pass after the motion stopped judges where it came to rest";
  EXPECT_TRUE(frame("box").click_through);
  // At rest again: to the beat.
  EXPECT_EQ(turn(), 7 * 60ms);
  EXPECT_EQ(WATCH_TICK.load(), 51u);

  // The frame moved under the still pointer: judged as well.
  end_early(200ms, [this] { frame("box").rect = {1780, 990, 420, 260}; }, platform::DesktopWait::Moved);
  turn();
  EXPECT_FALSE(frame("box").click_through);
  EXPECT_EQ(turn(), 60ms);
  EXPECT_FALSE(frame("box").click_through);

  // Unlocked: the pointer is no longer watched, nor the frame's moves.
  end_early(100ms, [] { ASSERT_TRUE(set_window_lock("box", false, {}).ok); }, platform::DesktopWait::Woken);
  turn();
  EXPECT_TRUE(fp::desktop().pointer_watched.empty());
  // Compared across a further turn: its pass must not ask for the pointer at all.
  const std::size_t asked = fp::desktop().pointer_next;
  turn();
  EXPECT_EQ(fp::desktop().pointer_next, asked) << "no pointer question without a locked frame";
}
