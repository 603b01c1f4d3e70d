#include "core/watcher.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/foreground.hpp"
#include "core/locks.hpp"
#include "core/windows.hpp"
#include "shell/shell.hpp"

namespace tessivane {
namespace {

// Pinned in this order, the settings panel ends above the puck, the puck
// above the flyout and the flyout above the box.
constexpr const char* kPinOrder[] = {"box", "flyout", "puck", "main"};

bool in_span(std::int64_t start, std::int64_t length, std::int64_t at) { return start <= at && at < start + length; }

// Runs on the event loop, where the lock calls run too. The pass judged the
// cursor against a copy of `Locks` taken before its window questions; a
// frame unlocked since then is left as its unlock switched it, and a frame
// locked again is judged by its current list.
void apply_click_through(const std::string& label, const platform::Rect& rect, const platform::Pointer& cursor) {
  auto held = hold(state().locks);
  if (!held) return;
  const auto it = held->find(label);
  if (it == held->end()) return;
  const std::vector<LiveRect>& live = it->second;
  const bool takes = takes_cursor(rect, live, cursor.x, cursor.y);
  // Set on every pass, changed or not: a frame that a lock call has just
  // made click-through again takes the cursor back within one pass. While
  // click-through, the live rectangles keep their own input, so a click
  // that beats the next pass still reaches the control.
  shell::set_click_through(label, !takes, takes ? std::vector<platform::Rect>{} : to_rects(live));
}

// How the pass after this one must judge the cursor over locked frames.
enum class Follow {
  Nothing,    // no frame locked (or the locks unreadable)
  OnMotion,   // the desktop tells of the pointer over the frames and of their moves
  EveryPass,  // it cannot, or the cursor could not be read
};

Follow switch_click_through() {
  // Copy and release before any window question: the event loop may hold
  // `Locks` while it switches a frame, and the questions wait for that loop.
  std::vector<std::string> labels;
  {
    auto held = hold(state().locks);
    // Unreadable, the step is skipped on every pass: nothing to wait for.
    if (held)
      for (const auto& [label, live] : *held) labels.push_back(label);
  }
  // No window with the label, or its place unknown: the switch keeps its
  // last state. (The place question fails for a missing window, so one
  // visit to the event loop answers both.)
  std::vector<std::pair<std::string, platform::Rect>> placed;
  std::vector<platform::NativeHandle> handles;
  for (const auto& label : labels) {
    auto place = shell::window_place(label);
    if (!place) continue;
    placed.emplace_back(label, place->rect);
    handles.push_back(place->handle);
  }
  // Watched before the pointer is read, so no motion after the read goes
  // unheard; a frame moved under a still pointer needs judging as much as a
  // pointer moved over a still frame. Nothing locked ends the watch.
  const bool told = platform::watch_pointer_over(handles);
  if (labels.empty()) return Follow::Nothing;
  // The pointer is asked only while a frame is locked.
  auto cursor = platform::pointer();
  if (!cursor) return Follow::EveryPass;
  for (const auto& [label, rect] : placed)
    shell::post_to_main([label, at = rect, c = *cursor] { apply_click_through(label, at, c); });
  return told ? Follow::OnMotion : Follow::EveryPass;
}

// Whether the frame exists and shows, and its handle, asked in one visit to
// the event loop (a question each would wait for the loop each time).
struct FrameSeen {
  bool showing = false;
  platform::NativeHandle handle = 0;  // 0 for a missing frame
};
FrameSeen frame_seen(const std::string& label) {
  FrameSeen seen;
  shell::run_on_main([&] {
    seen.showing = shell::has_window(label) && is_showing(label);
    if (auto h = shell::native_handle(label)) seen.handle = *h;
  });
  return seen;
}

// The frames to pin, in pin order, with their handles: the beat's questions
// about four frames in one visit to the event loop.
std::vector<platform::NativeHandle> frames_to_pin() {
  std::vector<platform::NativeHandle> out;
  shell::run_on_main([&] {
    for (const char* label : kPinOrder) {
      if (!shell::has_window(label) || !is_showing(label)) continue;
      auto h = shell::native_handle(label);
      if (h && *h) out.push_back(*h);
    }
  });
  return out;
}

void repin_on_change(platform::NativeHandle fg) {
  const platform::NativeHandle prev = LAST_FOREGROUND.exchange(fg);
  const std::uint32_t n = WATCH_TICK.fetch_add(1) + 1u;
  // The count and the foreground advance while suspended too, so the first
  // pass after a suspension re-pins only on a change or on the beat.
  if (TOPMOST_SUSPENDED.load()) return;
  if (fg == prev && n % kRepinEvery != 0) return;
  // As pin_topmost does: keep-above and the raise go out on this thread's
  // own connection. Gathering the frames waits for the loop, which may run a
  // Save As meanwhile, so the suspension is asked again.
  pin_unless_suspended(frames_to_pin());
}

// When the next tick is due, while one can come at all.
std::optional<std::chrono::steady_clock::time_point> auto_read_tick(const WatchClock& now) {
  AutoRead& ar = state().auto_read;
  if (!ar.enabled.load()) return std::nullopt;
  // `last_tick` stays, so a due tick comes right after the drag; its end
  // wakes the thread.
  if (DRAGGING.load()) return std::nullopt;
  const FrameSeen box = frame_seen("box");
  // The box coming back (shown, restored) ends the thread's wait. Once it
  // shows, its state changes end nothing: every pin rewrites its window
  // state, which would cost a few short turns per beat.
  if (box.handle) platform::watch_shown_state(box.handle, !box.showing);
  if (!box.showing) return std::nullopt;
  const auto interval = std::chrono::milliseconds(std::max(ar.interval_ms.load(), kAutoReadFloorMs));
  std::chrono::steady_clock::time_point due;
  {
    auto last = hold(ar.last_tick);
    if (!last) return std::nullopt;  // no tick ever again
    const auto t = now();
    if (*last && t - **last < interval) return **last + interval;
    *last = t;
    due = t + interval;
  }
  // Sent after the stamp's lock is released.
  shell::emit("qvx:auto-read", shell::Json::object());
  return due;
}

// After the box's showing state changed, the toolkit may not have heard of
// it yet when the pass asks: a few short turns give it that time.
constexpr int kSettleTurns = 3;

[[maybe_unused]] const char* name_of(platform::DesktopWait why) {
  switch (why) {
    case platform::DesktopWait::TimedOut: return "timed-out";
    case platform::DesktopWait::Announced: return "announced";
    case platform::DesktopWait::Shown: return "shown";
    case platform::DesktopWait::Woken: return "woken";
    case platform::DesktopWait::Moved: return "moved";
  }
  return "?";
}

}  // namespace

bool takes_cursor(const platform::Rect& window, const std::vector<LiveRect>& live, std::int32_t cx, std::int32_t cy) {
  if (!in_span(window.x, window.w, cx) || !in_span(window.y, window.h, cy)) return false;
  for (const auto& r : live) {
    if (in_span(std::int64_t{window.x} + r.x, r.w, cx) && in_span(std::int64_t{window.y} + r.y, r.h, cy)) return true;
  }
  return false;
}

PassSeen watch_pass(const WatchClock& now) {
  // Judging the foreground window costs several X round trips and a question
  // to the event loop per frame; a window already judged on an earlier pass
  // gives the same answer, so only a change is judged again. The desktop
  // announces its changes, so a quiet pass asks it nothing. The window is
  // read once for the pass: read twice, a change between the two reads would
  // be taken as seen and that window never remembered.
  const platform::NativeHandle fg = platform::foreground_window_watched();
  if (fg != LAST_FOREGROUND.load()) remember_foreground(fg);
  PassSeen seen;
  const Follow follow = switch_click_through();
  seen.frames_locked = follow != Follow::Nothing;
  seen.follows_motion = follow == Follow::OnMotion;
  repin_on_change(fg);
  seen.tick_due = auto_read_tick(now);
  return seen;
}

std::uint32_t passes_to_wait(const PassSeen& seen, std::chrono::steady_clock::time_point now) {
  if ((seen.frames_locked && !seen.follows_motion) || !platform::foreground_announced()) return 1;
  // The pass that makes the count a multiple of 17 is the beat.
  std::uint32_t passes = kRepinEvery - WATCH_TICK.load() % kRepinEvery;
  if (seen.tick_due) {
    // Rounded up: the pass after the wait finds the tick due.
    const std::int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(*seen.tick_due - now).count();
    const std::int64_t step = kWatchSleep.count();
    passes = static_cast<std::uint32_t>(std::clamp<std::int64_t>((ms + step - 1) / step, 1, passes));
  }
  return passes;
}

PassSeen watch_turn(const PassSeen& last, int& settle, const WatchClock& now) {
  std::uint32_t passes = passes_to_wait(last, now());
  if (settle > 0) {
    --settle;
    passes = 1;
  }
  const auto start = now();
  // A moving pointer is judged at most once a pass; the pass that ends the
  // last such wait sees where it came to rest.
  const auto moves_after = last.follows_motion ? kWatchSleep : std::chrono::milliseconds{0};
  const platform::DesktopWait why = platform::wait_for_desktop(passes * kWatchSleep, moves_after);
  // A wait cut short stood for the passes that fit in it, at least one and
  // never past the beat or the tick it waited for.
  std::uint32_t stood = passes;
  if (why != platform::DesktopWait::TimedOut) {
    const std::int64_t fit = (now() - start) / kWatchSleep;
    stood = static_cast<std::uint32_t>(std::clamp<std::int64_t>(fit, 1, passes));
  }
  if (why == platform::DesktopWait::Shown) settle = kSettleTurns;
  // The news of a move may come before the pointer's place does (XWayland
  // hears of a warp before the compositor settles it): one more pass a pass
  // later judges where the pointer came to rest.
  if (why == platform::DesktopWait::Moved) settle = std::max(settle, 1);
  WATCH_TICK.fetch_add(stood - 1);
  const PassSeen seen = watch_pass(now);
#ifdef TESSIVANE_TEST_HOOKS
  // Test builds only, when asked: the desktop tests follow the waits.
  static const bool told = std::getenv("TESSIVANE_TEST_WATCH_TURNS") != nullptr;
  if (told) {
    std::printf("[qvx-test-turn] %u %u %s %u\n", passes, stood, name_of(why), WATCH_TICK.load());
    std::fflush(stdout);
  }
#endif
  return seen;
}

void wake_watcher() { platform::wake_desktop_wait(); }

void watch_windows() {
  PassSeen last;  // the first pass comes one pass after the start
  int settle = 0;
  for (;;) last = watch_turn(last, settle);
}

void start_watcher() {
  // A refused thread throws here and, uncaught, stops the program.
  shell::spawn_thread(watch_windows, "qvx-watcher");
}

}  // namespace tessivane
