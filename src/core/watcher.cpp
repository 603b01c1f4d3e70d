#include "core/watcher.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <thread>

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

void switch_click_through() {
  // Copy and release before any window question: the event loop may hold
  // `Locks` while it switches a frame, and the questions wait for that loop.
  std::vector<std::string> labels;
  {
    auto held = hold(state().locks);
    if (!held) return;
    for (const auto& [label, live] : *held) labels.push_back(label);
  }
  if (labels.empty()) return;
  // The pointer is asked only while a frame is locked.
  auto cursor = platform::pointer();
  if (!cursor) return;
  for (const auto& label : labels) {
    if (!shell::has_window(label)) continue;
    auto rect = shell::window_rect(label);
    if (!rect) continue;  // the switch keeps its last state
    shell::post_to_main([label, at = *rect, c = *cursor] { apply_click_through(label, at, c); });
  }
}

void repin_on_change(platform::NativeHandle fg) {
  const platform::NativeHandle prev = LAST_FOREGROUND.exchange(fg);
  const std::uint32_t n = WATCH_TICK.fetch_add(1) + 1u;
  // The count and the foreground advance while suspended too, so the first
  // pass after a suspension re-pins only on a change or on the beat.
  if (TOPMOST_SUSPENDED.load()) return;
  if (fg == prev && n % kRepinEvery != 0) return;
  for (const char* label : kPinOrder)
    if (shell::has_window(label) && is_showing(label)) pin_topmost(label);
}

void auto_read_tick(const WatchClock& now) {
  AutoRead& ar = state().auto_read;
  if (!ar.enabled.load()) return;
  if (DRAGGING.load()) return;  // `last_tick` stays, so a due tick comes right after the drag
  if (!shell::has_window("box") || !is_showing("box")) return;
  const auto interval = std::chrono::milliseconds(std::max(ar.interval_ms.load(), kAutoReadFloorMs));
  {
    auto last = hold(ar.last_tick);
    if (!last) return;
    const auto t = now();
    if (*last && t - **last < interval) return;
    *last = t;
  }
  // Sent after the stamp's lock is released.
  shell::emit("qvx:auto-read", shell::Json::object());
}

}  // namespace

bool takes_cursor(const platform::Rect& window, const std::vector<LiveRect>& live, std::int32_t cx, std::int32_t cy) {
  if (!in_span(window.x, window.w, cx) || !in_span(window.y, window.h, cy)) return false;
  for (const auto& r : live) {
    if (in_span(std::int64_t{window.x} + r.x, r.w, cx) && in_span(std::int64_t{window.y} + r.y, r.h, cy)) return true;
  }
  return false;
}

void watch_pass(const WatchClock& now) {
  // Judging the foreground window costs several X round trips and a question
  // to the event loop per frame; a window already judged on an earlier pass
  // gives the same answer, so only a change is judged again. The desktop
  // announces its changes, so a quiet pass asks it nothing. The window is
  // read once for the pass: read twice, a change between the two reads would
  // be taken as seen and that window never remembered.
  const platform::NativeHandle fg = platform::foreground_window_watched();
  if (fg != LAST_FOREGROUND.load()) remember_foreground(fg);
  switch_click_through();
  repin_on_change(fg);
  auto_read_tick(now);
}

void watch_windows() {
  for (;;) {
    std::this_thread::sleep_for(kWatchSleep);
    watch_pass();
  }
}

void start_watcher() {
  // A refused thread throws here and, uncaught, stops the program.
  shell::spawn_thread(watch_windows, "qvx-watcher");
}

}  // namespace tessivane
