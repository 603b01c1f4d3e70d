// Window operations, hide-all, the close rule, the tray handlers and quit,
// over the fake shell and desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "main/app.hpp"
#include "main/dispatch.hpp"
#include "core/state.hpp"
#include "core/tray.hpp"
#include "core/windows.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using shell::Json;
namespace fs = shell::fake;
namespace fp = platform::fake;

namespace {

// These handles key the same window map as the frames' own handles, so they must differ from every
// frame's handle; otherwise the foreign windows would count as ours.
constexpr platform::NativeHandle kBoxChild = 0x7777;
constexpr platform::NativeHandle kForeign = 0x9000000;
constexpr platform::NativeHandle kDesktop = 0x9100000;

// The answer is optional, so a test should check that one came back before it reads ok, value or
// error.
std::optional<shell::Answer> call(const std::string& name, Json args = Json::object()) {
  return testing_support::call_command(name, std::move(args), "puck");
}

using testing_support::fake_frame;
fs::FakeFrame& frame(const std::string& label) { return fake_frame(label); }
// Goes from label to frame to handle to desktop window. The lookup uses at(), which throws once
// the window has been erased, so a test that removes a window can't inspect it through here
// afterwards.
fp::FakeWindow& native(const std::string& label) { return fp::desktop().windows.at(frame(label).handle); }

// Each test runs the real window code against two fakes: the shell, which records frames and an
// ordered log of operations, and the desktop, which holds native windows keyed by handle. SetUp
// resets both, creates new state and then links the two by giving each frame's handle a desktop
// window. Tests act through commands, tray handlers or run events, then compare both fakes with
// the shared hidden record.
class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    fp::reset();
    fs::reset();
    create_state();
    // The flag is a global that outlives a test, so it is cleared here and again in TearDown.
    TOPMOST_SUSPENDED = false;
    // Every frame is a top-level window on the desktop; the box has a child
    // (the webview's own window), and two windows belong to others.
    for (auto& [label, f] : fs::shell().frames) fp::desktop().windows[f.handle] = {};
    // The parent link is what lets a lookup that starts at the child end at the box's top-level
    // window.
    fp::desktop().windows[kBoxChild].parent = frame("box").handle;
    // Indexing alone inserts a default window; no parent is assigned, so it leads to none of the
    // frames.
    fp::desktop().windows[kForeign];
    fp::desktop().windows[kDesktop];
    // The frames a running program usually shows.
    for (const char* l : {"main", "puck", "box", "flyout"}) frame(l).visible = true;
  }
  void TearDown() override { TOPMOST_SUSPENDED = false; }

  // Copies the operations logged after a mark. With 5 entries and a mark of 3 it returns the last
  // two; the min() turns a mark beyond the end into an empty list instead of an invalid range.
  static std::vector<std::string> ops_since(size_t from) {
    auto& o = fs::shell().order;
    return {o.begin() + static_cast<long>(std::min(from, o.size())), o.end()};
  }
};

TEST_F(Windows, HideAllHidesThreeFramesThenBringsBackOnlyTheBox) {
  auto first = call("toggle_hide_all");
  ASSERT_TRUE(first && first->ok);
  EXPECT_EQ(first->value, Json(true));
  for (const char* l : {"main", "box", "flyout"}) EXPECT_FALSE(frame(l).visible) << l;
  EXPECT_TRUE(frame("puck").visible);
  // The count proves that the puck was never hidden at all; visibility alone would also pass if it
  // had been hidden and shown again.
  EXPECT_EQ(frame("puck").hides, 0);
  EXPECT_TRUE(*hold(state().hidden));

  const size_t mark = fs::shell().order.size();
  const int raises = native("box").raises;
  auto second = call("toggle_hide_all");
  ASSERT_TRUE(second && second->ok);
  EXPECT_EQ(second->value, Json(false));
  EXPECT_TRUE(frame("box").visible);
  EXPECT_TRUE(frame("box").always_on_top);
  // Topmost is recorded twice, as always_on_top in the shell's frame and keep_above on the desktop
  // window, and pinning has to set both.
  EXPECT_TRUE(native("box").keep_above);
  EXPECT_GT(native("box").raises, raises);
  EXPECT_FALSE(frame("main").visible);
  EXPECT_FALSE(frame("flyout").visible);
  EXPECT_TRUE(frame("puck").visible);
  // Every operation logged after the mark must name the box, so showing another frame and hiding
  // it again would fail here even though the final visibility looks right.
  for (const auto& op : ops_since(mark)) EXPECT_NE(op.find(":box"), std::string::npos) << op;
  EXPECT_FALSE(*hold(state().hidden));
}

TEST_F(Windows, ShowPinnedRunsItsStepsInOrder) {
  frame("box").minimized = true;
  frame("box").visible = false;
  const size_t mark = fs::shell().order.size();
  show_pinned("box");
  // The log must match exactly: an additional step fails as surely as a swapped one. Raises don't
  // appear in it and are counted on the desktop window instead.
  EXPECT_EQ(ops_since(mark), (std::vector<std::string>{"unminimize:box", "top-on:box", "show:box"}));
  EXPECT_FALSE(frame("box").minimized);
  EXPECT_TRUE(native("box").keep_above);
  EXPECT_EQ(native("box").raises, 1);
}

TEST_F(Windows, TrayShowDuringHideAllClearsItAndShowsTheOverlaysOnly) {
  ASSERT_EQ(call("toggle_hide_all")->value, Json(true));
  on_tray_menu("qvx_show");
  EXPECT_FALSE(*hold(state().hidden));
  for (const char* l : {"puck", "box", "flyout"}) {
    EXPECT_TRUE(frame(l).visible) << l;
    EXPECT_TRUE(frame(l).always_on_top) << l;
    EXPECT_GE(native(l).raises, 1) << l;
  }
  EXPECT_FALSE(frame("main").visible);
  // A second check that Show cleared the record: had it stayed set, this toggle would bring the
  // box back and answer false.
  EXPECT_EQ(call("toggle_hide_all")->value, Json(true));
}

TEST_F(Windows, TrayIconAndSecondPathsShowTheOverlays) {
  for (const char* l : {"puck", "box", "flyout"}) frame(l).visible = false;
  on_tray_icon();
  for (const char* l : {"puck", "box", "flyout"}) EXPECT_TRUE(frame(l).visible) << l;
}

TEST_F(Windows, BrokenHiddenIsReportedAndChangesNothing) {
  // A broken record can't tell whether the frames are hidden, so the toggle must return an error
  // before it touches any frame, which the empty operation log confirms.
  hold(state().hidden).mark_broken();
  const size_t mark = fs::shell().order.size();
  auto a = call("toggle_hide_all");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->error, "hide state unreadable");
  EXPECT_TRUE(ops_since(mark).empty());
  EXPECT_EQ(toggle_hidden().error, "hide state unreadable");

  // The tray's Show still brings the frames back and leaves the record alone.
  for (const char* l : {"puck", "box", "flyout"}) frame(l).visible = false;
  show_overlays();
  for (const char* l : {"puck", "box", "flyout"}) EXPECT_TRUE(frame(l).visible) << l;
  // The record still converts to false, so showing the overlays has not repaired it.
  EXPECT_FALSE(static_cast<bool>(hold(state().hidden)));
}

TEST_F(Windows, SuspendGuardRestoresOnlyTheShowingFrames) {
  frame("snip").visible = false;
  {
    TopmostGuard guard = suspend_topmost();
    EXPECT_TRUE(TOPMOST_SUSPENDED.load());
    for (const char* l : {"puck", "box", "flyout", "snip"}) EXPECT_FALSE(frame(l).always_on_top) << l;
    EXPECT_TRUE(frame("main").always_on_top);
    // The box was showing when the guard was taken but is hidden before its release. It must stay
    // unpinned, which shows that the choice is made at release and not from a list saved at the
    // start.
    shell::hide("box");
  }
  EXPECT_FALSE(TOPMOST_SUSPENDED.load());
  EXPECT_FALSE(frame("box").visible);
  EXPECT_FALSE(frame("box").always_on_top);
  EXPECT_EQ(native("box").raises, 0);
  EXPECT_FALSE(frame("snip").always_on_top);
  EXPECT_TRUE(frame("puck").always_on_top);
  EXPECT_TRUE(native("puck").keep_above);
  EXPECT_EQ(native("puck").raises, 1);
}

TEST_F(Windows, SuspendGuardIsReleasedWhenTheCallerFails) {
  try {
    TopmostGuard guard = suspend_topmost();
    // Both guards are destroyed as the exception unwinds, so the moved-from one must do nothing.
    TopmostGuard moved = std::move(guard);
    throw std::runtime_error("the dialog failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(TOPMOST_SUSPENDED.load());
  EXPECT_TRUE(frame("puck").always_on_top);
  EXPECT_EQ(native("puck").raises, 1);  // restored once, not once per guard
}

TEST_F(Windows, OwnWindowByTopLevel) {
  struct Case {
    const char* what;
    platform::NativeHandle handle;
    bool own;
  };
  const Case cases[] = {
      {"null", 0, false},
      {"the box", frame("box").handle, true},
      {"a child of the box", kBoxChild, true},
      {"a foreign window", kForeign, false},
      {"the desktop", kDesktop, false},
      {"a window that no longer exists", 0x5555555, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_window(c.handle), c.own) << c.what;

  // A frame without a window or without a handle is skipped, not matched.
  fs::shell().frames.erase("vantil");
  // The child still leads to the box's window, but a broken frame gives no handle to match it
  // with. The puck check below shows that the search carries on past such frames.
  frame("box").broken = true;
  EXPECT_FALSE(is_own_window(kBoxChild));
  EXPECT_TRUE(is_own_window(frame("puck").handle));
}

TEST_F(Windows, IsShowing) {
  EXPECT_TRUE(is_showing("box"));
  frame("box").minimized = true;
  EXPECT_FALSE(is_showing("box"));
  frame("box").minimized = false;
  frame("box").visible = false;
  EXPECT_FALSE(is_showing("box"));
  frame("box").broken = true;
  EXPECT_FALSE(is_showing("box"));
  EXPECT_FALSE(is_showing("nothing"));
}

TEST_F(Windows, MissingWindowsAndDeadHandlesAreSkipped) {
  fs::shell().frames.erase("flyout");
  fs::shell().frames.erase("main");
  // The frame stays in the shell, so its handle is still handed out but names no desktop window.
  fp::desktop().windows.erase(frame("box").handle);  // the box's window is gone
  EXPECT_EQ(call("toggle_hide_all")->value, Json(true));
  EXPECT_EQ(call("toggle_hide_all")->value, Json(false));
  show_overlays();
  pin_topmost("nothing");
  drop_maximize_box("nothing");
  { auto g = suspend_topmost(); }
  EXPECT_TRUE(frame("puck").visible);
}

TEST_F(Windows, DropMaximizeBox) {
  drop_maximize_box("box");
  EXPECT_FALSE(native("box").maximize_allowed);
  EXPECT_TRUE(native("puck").maximize_allowed);
}

TEST_F(Windows, CloseRequestHidesOverlaysAndClosesTheRest) {
  for (const char* l : {"flyout", "puck", "box"}) {
    shell::RunEvent e{shell::RunEvent::Kind::CloseRequested, l, false};
    on_run_event(e);
    EXPECT_TRUE(e.refuse) << l;
    EXPECT_FALSE(frame(l).visible) << l;
  }
  // Closing overlays one by one is not hide-all, so the record stays false and the next toggle
  // would hide.
  EXPECT_FALSE(*hold(state().hidden));
  // Labels are matched exactly: a different case or a trailing space makes it another window,
  // whose close is not refused.
  for (const char* l : {"main", "snip", "vantil", "Box", "puck "}) {
    shell::RunEvent e{shell::RunEvent::Kind::CloseRequested, l, false};
    on_run_event(e);
    EXPECT_FALSE(e.refuse) << l;
  }
  shell::RunEvent exit;
  exit.kind = shell::RunEvent::Kind::ExitRequested;
  on_run_event(exit);
  EXPECT_FALSE(exit.refuse);
  // A close request for an overlay whose window is gone is still refused.
  fs::shell().frames.erase("box");
  shell::RunEvent gone{shell::RunEvent::Kind::CloseRequested, "box", false};
  on_run_event(gone);
  EXPECT_TRUE(gone.refuse);
}

TEST_F(Windows, TrayMenuIds) {
  on_tray_menu("qvx_Quit");
  on_tray_menu("");
  // The exit code is optional: empty means no exit was requested, which differs from an exit with
  // 0.
  EXPECT_FALSE(fs::shell().exit_code);
  on_tray_menu("qvx_quit");
  EXPECT_EQ(fs::shell().exit_code, 0);
}

TEST_F(Windows, QuitAppExitsWithZero) {
  auto a = call("quit_app");
  ASSERT_TRUE(a && a->ok);
  EXPECT_TRUE(a->value.is_null());
  EXPECT_EQ(fs::shell().exit_code, 0);
}

TEST_F(Windows, SetupCreatesTheTrayWithItsMenu) {
  setup_app();
  ASSERT_TRUE(fs::shell().tray);
  const auto& t = *fs::shell().tray;
  EXPECT_EQ(t.id, "qvx-tray");
  EXPECT_EQ(t.tooltip, "Tessivane\u2122");
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].id, "qvx_show");
  EXPECT_EQ(t.items[0].text, "Show Tessivane\u2122");
  EXPECT_EQ(t.items[1].id, "qvx_quit");
  EXPECT_EQ(t.items[1].text, "Quit Tessivane\u2122");
}

TEST_F(Windows, SetupWithoutATrayHostStillShowsThePuck) {
  fs::shell().tray_available = false;
  frame("puck").visible = false;
  setup_app();
  EXPECT_FALSE(fs::shell().tray);
  EXPECT_TRUE(frame("puck").visible);
  // Without a tray the command still succeeds with null, and it must not create a tray as a side
  // effect.
  EXPECT_TRUE(call("set_tray_tip", {{"text", "x"}})->value.is_null());
  EXPECT_FALSE(fs::shell().tray);
}

TEST_F(Windows, TrayTipIsSetVerbatim) {
  setup_app();
  // The text with an embedded nul needs its explicit length: 3 + 1 + 6 = 10 bytes. Built from the
  // bare literal, the string would stop after "nul" and the case would test nothing.
  const std::string texts[] = {"", "Reading\u2026", std::string(100000, 'w'), "<b>&amp;</b> \"'%s%n",
                               std::string("nul\0inside", 10), "\xF0\x9F\x90\x89 line\nbreak"};
  for (const auto& text : texts) {
    auto a = call("set_tray_tip", {{"text", text}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_TRUE(a->value.is_null());
    EXPECT_EQ(fs::shell().tray->tooltip, text);
  }
}

}  // namespace
