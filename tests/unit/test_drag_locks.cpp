/*
 * Drives the manual window drag and the window locks over the fake platform and shell. Starting a
 * drag hands its body to a starter that the fixture replaces, so the body is kept and later run on
 * the test's own thread. A script of cursor readings then feeds the drag loop until a release or a
 * failure ends it. The lock tests send commands and compare the locks record with the
 * click-through flag and live rectangles of the fake frames. The drag flag and the starter are
 * global, so they are put back after a test.
 */
#include <gtest/gtest.h>

#include "main/dispatch.hpp"
#include "core/drag.hpp"
#include "core/locks.hpp"
#include "core/state.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using shell::Json;
using platform::Pointer;

namespace {

shell::Answer call(const std::string& name, Json args) { return testing_support::answer_of(name, std::move(args)); }

// Payloads come in the order they were sent, and the log is left as it is. A second drag in one
// test therefore needs the log cleared first, or the events of the first are counted again.
std::vector<Json> events_named(const std::string& name) {
  std::vector<Json> out;
  for (const auto& e : shell::fake::shell().events)
    if (e.event == name) out.push_back(e.payload);
  return out;
}

Json drag_event(bool active) { return Json{{"label", "box"}, {"active", active}}; }

class Drag : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state has to exist before fresh_desktop, which writes into its last_frame.
    create_state();
    fresh_desktop();
    // The drag thread's body is kept here and run by the test itself.
    set_drag_starter([this](std::function<void()> body) {
      bodies.push_back(std::move(body));
      // Returning true tells begin_manual_drag that the body has been taken on; false would make
      // it end the drag at once.
      return true;
    });
  }
  // A fresh desktop and shell, the box at a known place, a capture taken.
  void fresh_desktop() {
    platform::fake::reset();
    shell::fake::reset();
    // A flag left up would turn the next begin_manual_drag into a no-op.
    DRAGGING = false;
    // Expected positions are counted from this corner at 100, 200. The last frame is filled as
    // well, so that a test can see the drag forget it.
    shell::fake::shell().frames["box"].rect = {100, 200, 420, 260};
    *hold(state().last_frame) = FrameSignature{};
  }
  void TearDown() override {
    // The starter captures this fixture, so it must be taken out before the fixture is destroyed.
    set_drag_starter(nullptr);
    DRAGGING = false;
  }
  // One entry is one reading of the cursor, with the button's state as its third value. An empty
  // entry is a reading that fails.
  void script(std::vector<std::optional<Pointer>> s) { platform::fake::desktop().pointer_script = std::move(s); }
  platform::Rect box() { return shell::fake::shell().frames["box"].rect; }
  // The drag ended cleanly: flag down, last frame forgotten, pages told.
  void expect_ended_cleanly() {
    EXPECT_FALSE(DRAGGING.load());
    EXPECT_FALSE(hold(state().last_frame)->has_value());
    // The whole list is compared, so a second start or a repeated end event fails too.
    EXPECT_EQ(events_named("qvx:drag"), (std::vector<Json>{drag_event(true), drag_event(false)}));
  }
  // A scripted io over the fakes, recording the moves; no real pauses.
  DragIo io() {
    DragIo io = desktop_drag_io();
    io.move = [this](const std::string& l, std::int32_t x, std::int32_t y) {
      moves.push_back({x, y});
      // The move goes on to the fake shell, so the box changes place and the loop gets the shell's
      // real result.
      return shell::set_position_physical(l, x, y);
    };
    io.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    return io;
  }
  std::vector<std::function<void()>> bodies;
  std::vector<std::pair<int, int>> moves;
  std::vector<std::chrono::milliseconds> pauses;
};

}  // namespace

TEST_F(Drag, TheWindowFollowsTheCursorPlusItsOffset) {
  EXPECT_EQ(call("begin_manual_drag", {{"label", "box"}}).value, nullptr);
  ASSERT_EQ(bodies.size(), 1u);
  // The flag and the start event are already out when the command answers, before the body has
  // made a single move.
  EXPECT_TRUE(DRAGGING.load());
  EXPECT_EQ(events_named("qvx:drag"), (std::vector<Json>{drag_event(true)}));
  // Grabbed 50 px right of and 10 px below the corner; dragged across the
  // screen edge and past it, then released.
  script({Pointer{150, 210, true}, Pointer{160, 215, true}, Pointer{1900, 50, true}, Pointer{-500, -20, true},
          Pointer{-500, -20, false}});
  run_manual_drag("box", io());
  // The first reading only fixes the offset: 100 - 150 = -50 and 200 - 210 = -10. The next gives
  // 160 - 50 = 110 and 215 - 10 = 205, and the others follow in the same way. Places off the
  // screen are kept, and the reading with the button up makes no move.
  EXPECT_EQ(moves, (std::vector<std::pair<int, int>>{{110, 205}, {1850, 40}, {-550, -30}}));
  EXPECT_EQ(box().x, -550);
  EXPECT_EQ(box().y, -30);
  // One pause for each of the three moves, and none after the release.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, kDragPoll));
  expect_ended_cleanly();
}

TEST_F(Drag, TheRealBodyEndsAtReleaseToo) {
  begin_manual_drag("box");
  ASSERT_EQ(bodies.size(), 1u);
  script({Pointer{150, 210, true}, Pointer{170, 230, true}, Pointer{170, 230, false}});
  // This body does not use the recording io, so the check is on where the box ends: 170 - 50 = 120
  // and 230 - 10 = 220.
  bodies[0]();
  EXPECT_EQ(box().x, 120);
  EXPECT_EQ(box().y, 220);
  expect_ended_cleanly();
}

TEST_F(Drag, AReleaseBeforeTheFirstCheckEndsAtOnceUnmoved) {
  begin_manual_drag("box");
  // The second reading already has the button up. Its place would move the box to 350, 390, but
  // the button is looked at before the move.
  script({Pointer{150, 210, true}, Pointer{400, 400, false}});
  run_manual_drag("box", io());
  EXPECT_TRUE(moves.empty());
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(box().x, 100);
  EXPECT_EQ(box().y, 200);
  expect_ended_cleanly();
}

TEST_F(Drag, EveryFailureEndsTheDragWithTheSameCleanUp) {
  struct Case {
    const char* what;
    std::vector<std::optional<Pointer>> pointer;
    bool rect_fails, move_fails, throws;
    // Counts calls to move, so a move that reports failure still counts as one.
    size_t moves;
  };
  const Case cases[] = {
      {"first cursor read", {std::nullopt}, false, false, false, 0},
      {"cursor read while moving", {Pointer{150, 210, true}, Pointer{151, 211, true}, std::nullopt}, false, false,
       false, 1},
      {"window position", {Pointer{150, 210, true}, Pointer{151, 211, true}}, true, false, false, 0},
      {"move", {Pointer{150, 210, true}, Pointer{151, 211, true}}, false, true, false, 1},
      {"a throwing question", {Pointer{150, 210, true}}, false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_desktop();  // the records stay, as in the program
    // The list belongs to the fixture and not to the fakes, so fresh_desktop leaves it filled from
    // the case before.
    moves.clear();
    begin_manual_drag("box");
    script(c.pointer);
    DragIo d = io();
    if (c.rect_fails) d.window_rect = [](const std::string&) { return std::optional<platform::Rect>(); };
    if (c.move_fails) {
      auto move = d.move;
      // The comma runs the real move first and then reports false: the box has moved, yet the loop
      // is told of a failure and must end.
      d.move = [move](const std::string& l, std::int32_t x, std::int32_t y) { return move(l, x, y), false; };
    }
    // The thrown value is an int, so a clean-up that catches just std::exception would miss it.
    if (c.throws) d.window_rect = [](const std::string&) -> std::optional<platform::Rect> { throw 1; };
    run_manual_drag("box", d);
    EXPECT_EQ(moves.size(), c.moves);
    expect_ended_cleanly();
  }
}

TEST_F(Drag, ASecondBeginWhileDraggingAndAMissingWindowAreNoOps) {
  begin_manual_drag("box");
  // Both calls answer null like a successful one, so a page cannot tell from the answer that no
  // drag was started.
  EXPECT_EQ(call("begin_manual_drag", {{"label", "flyout"}}).value, nullptr);
  EXPECT_EQ(call("begin_manual_drag", {{"label", "nope"}}).value, nullptr);
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_EQ(events_named("qvx:drag").size(), 1u);
  script({Pointer{150, 210, false}});
  bodies[0]();
  expect_ended_cleanly();
  // Idle again: a missing window still starts nothing, a real one does.
  begin_manual_drag("nope");
  // A missing window must not leave the flag up, or the begin for the box below would be taken for
  // a second drag and ignored.
  EXPECT_FALSE(DRAGGING.load());
  EXPECT_EQ(bodies.size(), 1u);
  begin_manual_drag("box");
  EXPECT_EQ(bodies.size(), 2u);
}

TEST_F(Drag, NoThreadToBeHadStillEndsTheDrag) {
  // The starter can fail by returning false or by throwing. Either comes after the start event has
  // been sent, so the end event and the rest of the clean-up are still due.
  set_drag_starter([](std::function<void()>) { return false; });
  begin_manual_drag("box");
  expect_ended_cleanly();
  // The clean-up check compares the full event list and expects a last frame to have been
  // forgotten, so both are set up again for the second failure.
  shell::fake::shell().events.clear();
  *hold(state().last_frame) = FrameSignature{};
  set_drag_starter([](std::function<void()>) -> bool { throw std::runtime_error("no threads"); });
  begin_manual_drag("box");
  expect_ended_cleanly();
}

TEST_F(Drag, MovesStayInsideTheSignedRange) {
  shell::fake::shell().frames["box"].rect = {2147483000, -2147483000, 420, 260};
  begin_manual_drag("box");
  script({Pointer{-2147483000, 2147483000, true}, Pointer{2147483647, -2147483648, true},
          Pointer{0, 0, false}});
  run_manual_drag("box", io());
  // The offset alone is beyond 32 bits: 2147483000 + 2147483000 = 4294966000. Added to the second
  // reading, x passes the top of the signed range and y, with the opposite sign, passes the
  // bottom. Each is held at its limit and does not wrap round.
  EXPECT_EQ(moves, (std::vector<std::pair<int, int>>{{2147483647, -2147483648}}));
  expect_ended_cleanly();
}

TEST_F(Drag, APoisonedLastFrameIsSkipped) {
  begin_manual_drag("box");
  hold(state().last_frame).mark_broken();
  script({Pointer{1, 1, false}});
  run_manual_drag("box", io());
  // The usual clean-up check reads the last frame, which is broken here, so the flag and the two
  // events are checked by themselves. An unreadable record must not keep the drag from ending.
  EXPECT_FALSE(DRAGGING.load());
  EXPECT_EQ(events_named("qvx:drag").size(), 2u);
}

// ---- locks ----------------------------------------------------------------------

class Locks : public Drag {};

TEST_F(Locks, LockingSwitchesClickThroughAtOnce) {
  auto a = call("set_window_lock", {{"label", "box"}, {"locked", true}, {"live", {{10, 20, 30, 40}, {1, 2, 3, 4}}}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, true);
  auto& f = shell::fake::shell().frames["box"];
  EXPECT_TRUE(f.click_through);
  ASSERT_EQ(f.live.size(), 2u);
  EXPECT_EQ(f.live[0].x, 10);
  EXPECT_EQ(f.live[0].h, 40);
  EXPECT_EQ(call("locked_windows", Json::object()).value, Json::array({"box"}));

  // Unlocking needs no live list. It takes the label out of the map, so locked_windows goes back
  // to an empty array.
  a = call("set_window_lock", {{"label", "box"}, {"locked", false}});
  EXPECT_EQ(a.value, false);
  EXPECT_FALSE(f.click_through);
  EXPECT_EQ(call("locked_windows", Json::object()).value, Json::array());
}

TEST_F(Locks, ThePuckIsNeverLockedAndUnknownLabelsAreNamed) {
  // A lock on the puck is turned down without an error: the answer is ok with the value false, and
  // neither the map nor the frame changes.
  auto a = call("set_window_lock", {{"label", "puck"}, {"locked", true}, {"live", Json::array()}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, false);
  EXPECT_TRUE(hold(state().locks)->empty());
  EXPECT_FALSE(shell::fake::shell().frames["puck"].click_through);
  // Labels are matched exactly, so another case or a trailing space makes an unknown window. The
  // empty label gives a message that ends in a space.
  for (const char* label : {"nope", "", "Box", "puck "}) {
    a = call("set_window_lock", {{"label", label}, {"locked", true}});
    EXPECT_FALSE(a.ok) << label;
    EXPECT_EQ(a.error, std::string("no window called ") + label);
  }
  EXPECT_TRUE(hold(state().locks)->empty());
}

TEST_F(Locks, LiveRectanglesDecodeByTheStatedRules) {
  struct Case {
    const char* live;  // JSON; "absent" for no key
    bool accepted;
    std::vector<LiveRect> stored;
  };
  // The refused integers lie one step outside the signed 32-bit range: 2147483648 above and
  // -2147483649 below. 40.0 is refused for its fraction although its value is whole. In the object
  // form the order of keys does not matter and extra keys are ignored, but a missing one is an
  // error. An empty list, null and no key at all lock the window with no live rectangles.
  const Case cases[] = {
      {"[[10,20,30,40]]", true, {{10, 20, 30, 40}}},
      {R"([{"x":10,"y":20,"w":30,"h":40}])", true, {{10, 20, 30, 40}}},
      {R"([{"h":40,"w":30,"y":20,"x":10,"why":"extra"}])", true, {{10, 20, 30, 40}}},
      {"[[10,20,30]]", false, {}},
      {"[[10,20,30,40,50]]", false, {}},
      {R"([{"x":10,"y":20,"w":30}])", false, {}},
      {"[[10,20,30.5,40]]", false, {}},
      {"[[10,20,30,40.0]]", false, {}},
      {"[[2147483648,0,1,1]]", false, {}},
      {"[[0,-2147483649,1,1]]", false, {}},
      {R"([["10",20,30,40]])", false, {}},
      {R"({"x":10,"y":20,"w":30,"h":40})", false, {}},
      {"[null]", false, {}},
      // Negative and far-reaching sizes are kept as given: they never hold the
      // cursor, and the shell cuts every rectangle to the window.
      {"[[-5,-5,-10,-10],[2147483647,2147483647,2147483647,2147483647]]", true,
       {{-5, -5, -10, -10}, {2147483647, 2147483647, 2147483647, 2147483647}}},
      {"[]", true, {}},
      {"null", true, {}},
      {"absent", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live);
    // The map is emptied for each row, since an entry left by an accepted row would make a refused
    // one look stored.
    hold(state().locks)->clear();
    Json args{{"label", "box"}, {"locked", true}};
    if (std::string(c.live) != "absent") args["live"] = Json::parse(c.live);
    auto a = call("set_window_lock", args);
    EXPECT_EQ(a.ok, c.accepted) << a.error;
    auto locks = hold(state().locks);
    if (c.accepted) {
      ASSERT_EQ(locks->count("box"), 1u);
      EXPECT_EQ(locks->at("box"), c.stored);
    } else {
      EXPECT_TRUE(a.error.rfind("invalid args `live` for command `set_window_lock`: ", 0) == 0) << a.error;
      // A refused argument stops the command before it touches the map.
      EXPECT_TRUE(locks->empty());
    }
  }
}

TEST_F(Locks, AHugeListIsTakenWhole) {
  Json live = Json::array();
  for (int i = 0; i < 100000; ++i) live.push_back({i, i, 1, 1});
  auto a = call("set_window_lock", {{"label", "flyout"}, {"locked", true}, {"live", live}});
  EXPECT_TRUE(a.ok);
  // The map and the frame are checked separately, so a limit on the way to either one would show.
  EXPECT_EQ(hold(state().locks)->at("flyout").size(), 100000u);
  EXPECT_EQ(shell::fake::shell().frames["flyout"].live.size(), 100000u);
}

TEST_F(Locks, AFailedSwitchIsReportedAndTheMapKeepsTheChange) {
  shell::fake::shell().frames["box"].broken = true;
  auto a = call("set_window_lock", {{"label", "box"}, {"locked", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "could not switch click-through for box");
  // The lock stays recorded although the switch failed, so a caller that gets this error cannot
  // assume nothing changed.
  EXPECT_EQ(hold(state().locks)->count("box"), 1u);
}

TEST_F(Locks, APoisonedMapIsUnreadableForEveryCommand) {
  hold(state().locks).mark_broken();
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"set_window_lock", {{"label", "box"}, {"locked", true}}},
           {"locked_windows", Json::object()},
           {"toggle_all_locks", Json::object()}}) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error, "lock state unreadable") << name;
  }
  // The record is read before anything is done: the toggle fails before it tells the pages, and
  // the lock command before it switches the frame.
  EXPECT_TRUE(events_named("qvx:locks").empty());
  EXPECT_FALSE(shell::fake::shell().frames["box"].click_through);
}

TEST_F(Locks, ToggleAllAsksTheFramesAndLeavesTheMapToThem) {
  ASSERT_TRUE(call("set_window_lock", {{"label", "box"}, {"locked", true}, {"live", {{1, 2, 3, 4}}}}).ok);
  ASSERT_TRUE(call("set_window_lock", {{"label", "flyout"}, {"locked", false}}).ok);
  // One locked window is enough for the toggle to ask for unlocking, even though the flyout is not
  // locked. With nothing locked, as further down, it asks for locking.
  EXPECT_EQ(call("toggle_all_locks", Json::object()).value, false);
  EXPECT_EQ(events_named("qvx:locks"), (std::vector<Json>{{{"locked", false}}}));
  EXPECT_EQ(hold(state().locks)->count("box"), 1u) << "the pages apply it, not the toggle";
  // The box's lock control applies the event.
  ASSERT_TRUE(call("set_window_lock", {{"label", "box"}, {"locked", false}}).ok);
  EXPECT_EQ(call("toggle_all_locks", Json::object()).value, true);
  EXPECT_EQ(events_named("qvx:locks"), (std::vector<Json>{{{"locked", false}}, {{"locked", true}}}));
  // Asking for a lock leaves the map empty as well; an entry appears once a page sends
  // set_window_lock.
  EXPECT_TRUE(hold(state().locks)->empty());
}
