/*
 * Answers the platform calls from one shared in-memory desktop that tests fill in beforehand and
 * inspect afterwards. The calls work under that object's recursive mutex, so a function that holds
 * it can call another that takes it again. Changes to a single window mostly go through one lookup
 * helper that ignores unknown handles, while the window list and the point query share one
 * front-to-back ordering. The shortcut service keeps its state elsewhere and is only touched on
 * reset. Tests should reset first, since the state lives as long as the process.
 */
#include "platform/fake/fake_platform.hpp"

#include <algorithm>

#include "platform/fake/fake_keys.hpp"

namespace tessivane::platform {
namespace fake {

Desktop& desktop() {
  static Desktop d;
  return d;
}

// Clears field by field because the mutex inside makes the object impossible to assign. A field
// added to the desktop needs its own line here, or its value leaks into the next test.
void reset() {
  auto& d = desktop();
  std::lock_guard<std::recursive_mutex> g(d.mutex);
  Monitor m;
  m.name = "fake-0";
  m.width = 1920;
  m.height = 1080;
  m.primary = true;
  d.monitors = {m};
  d.windows.clear();
  d.pointer_script.clear();
  d.pointer_next = 0;
  d.foreground = 0;
  d.raised.clear();
  d.stacking.clear();
  d.refuse_focus = false;
  d.focus_calls = 0;
  d.wait = nullptr;
  d.waits.clear();
  d.wakes = 0;
  d.announced = true;
  d.pointer_watch_holds = false;
  d.pointer_watched.clear();
  d.moves_after.clear();
  d.shown_watched.clear();
  reset_keys();
}

}  // namespace fake

using fake::desktop;

std::vector<Monitor> monitors() {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  return desktop().monitors;
}

NativeHandle root_of(NativeHandle window) {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  auto& ws = desktop().windows;
  // Climbs parent links for at most 64 windows, so a cycle in the test's data ends with 0 instead
  // of hanging. With 3 inside 2 inside 1, the third pass finds parent 0 and returns 1. A missing
  // window anywhere on the way also gives 0.
  for (int guard = 0; guard < 64; ++guard) {
    auto it = ws.find(window);
    if (it == ws.end()) return 0;
    if (it->second.parent == 0) return window;
    window = it->second.parent;
  }
  return 0;
}

NativeHandle foreground_window() {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  return desktop().foreground;
}

// The fake desktop announces nothing: every call reads the current answer.
NativeHandle foreground_window_watched() { return foreground_window(); }

bool foreground_announced() {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  return desktop().announced;
}

void watch_shown_state(NativeHandle window, bool on) {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  auto& watched = desktop().shown_watched;
  const auto it = std::find(watched.begin(), watched.end(), window);
  // Adding twice keeps one entry and removing an unwatched window does nothing, so a single
  // removal undoes repeated adds. The handle need not name an existing window.
  if (on && it == watched.end()) watched.push_back(window);
  if (!on && it != watched.end()) watched.erase(it);
}

bool watch_pointer_over(const std::vector<NativeHandle>& windows) {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  // The new list replaces the previous one and is recorded even when the answer is false, so tests
  // can see what was asked for.
  desktop().pointer_watched = windows;
  return desktop().pointer_watch_holds;
}

DesktopWait wait_for_desktop(std::chrono::milliseconds timeout, std::chrono::milliseconds moves_after) {
  std::function<DesktopWait(std::chrono::milliseconds)> wait;
  {
    std::lock_guard<std::recursive_mutex> g(desktop().mutex);
    desktop().waits.push_back(timeout);
    desktop().moves_after.push_back(moves_after);
    // The callback is copied under the lock but run after it is released. Run inside, it would
    // block other threads' desktop calls for as long as the simulated wait takes.
    wait = desktop().wait;
  }
  return wait ? wait(timeout) : DesktopWait::TimedOut;
}

void wake_desktop_wait() {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  // Only counts the call. Ending a wait early is up to the test's wait callback.
  ++desktop().wakes;
}

bool window_exists(NativeHandle window) {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  return desktop().windows.count(window) != 0;
}

namespace {
// Runs `f` on the window while the mutex is held, so `f` may touch other desktop state too. For an
// unknown handle `f` is not called, which leaves the getters below with their initial value:
// empty, false or no rectangle.
template <class F>
void with_window(NativeHandle h, F&& f) {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  auto it = desktop().windows.find(h);
  if (it != desktop().windows.end()) f(it->second);
}
}  // namespace

void raise_window(NativeHandle window) {
  with_window(window, [window](fake::FakeWindow& w) {
    ++w.raises;
    desktop().raised.push_back(window);
  });
}
void set_keep_above(NativeHandle window, bool on) {
  with_window(window, [on](fake::FakeWindow& w) { w.keep_above = on; });
}
void pin_above(NativeHandle window) {
  with_window(window, [window](fake::FakeWindow& w) {
    w.keep_above = true;
    ++w.raises;
    desktop().raised.push_back(window);
  });
}
void pin_above_in_order(const std::vector<NativeHandle>& windows) {
  // The lock is taken anew for each window, so another thread's calls can fall between two pins.
  for (NativeHandle window : windows) pin_above(window);
}
void drop_maximize(NativeHandle window) {
  with_window(window, [](fake::FakeWindow& w) { w.maximize_allowed = false; });
}
void move_window(NativeHandle window, std::int32_t x, std::int32_t y) {
  with_window(window, [x, y](fake::FakeWindow& w) { w.rect.x = x, w.rect.y = y; });
}
void resize_window(NativeHandle window, std::uint32_t wd, std::uint32_t ht) {
  with_window(window, [wd, ht](fake::FakeWindow& w) {
    w.rect.w = static_cast<std::int32_t>(wd), w.rect.h = static_cast<std::int32_t>(ht);
  });
}
std::optional<Rect> window_rect(NativeHandle window) {
  std::optional<Rect> out;
  with_window(window, [&](fake::FakeWindow& w) { out = w.rect; });
  return out;
}

namespace {
// Every window front to back: the scripted stacking first, then the rest.
std::vector<NativeHandle> front_to_back() {
  // Takes no lock itself; the caller must hold the mutex for as long as it uses the result against
  // the window map.
  auto& d = desktop();
  std::vector<NativeHandle> out;
  // Scripted handles without a window are skipped. With windows 1, 2, 3 and stacking {3, 9} the
  // result is 3, 1, 2, the rest following in the map's ascending order.
  for (NativeHandle h : d.stacking)
    if (d.windows.count(h)) out.push_back(h);
  for (auto& [h, w] : d.windows)
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  return out;
}
}  // namespace

std::vector<NativeHandle> top_level_windows() {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  std::vector<NativeHandle> out;
  // `at` finds each handle because the list was built from the same map under the same lock.
  for (NativeHandle h : front_to_back())
    if (desktop().windows.at(h).parent == 0) out.push_back(h);
  return out;
}

std::string window_title(NativeHandle window) {
  std::string out;
  with_window(window, [&](fake::FakeWindow& w) { out = w.title; });
  return out;
}

bool window_visible(NativeHandle window) {
  bool out = false;
  with_window(window, [&](fake::FakeWindow& w) { out = w.visible; });
  return out;
}

bool window_minimized(NativeHandle window) {
  bool out = false;
  with_window(window, [&](fake::FakeWindow& w) { out = w.minimized; });
  return out;
}

NativeHandle window_at(std::int32_t x, std::int32_t y) {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  for (NativeHandle h : front_to_back()) {
    const auto& w = desktop().windows.at(h);
    if (!w.visible || w.minimized) continue;
    const auto& r = w.rect;
    // The right and bottom edges are exclusive: x = 10 with w = 5 covers 10 to 14, and a window of
    // zero width or height is never hit. The first match wins whether top-level or child, so a
    // child must come before its parent in the order to be found.
    if (x >= r.x && y >= r.y && x - r.x < r.w && y - r.y < r.h) return h;
  }
  return 0;
}

bool focus_window(NativeHandle window) {
  auto& d = desktop();
  std::lock_guard<std::recursive_mutex> g(d.mutex);
  auto it = d.windows.find(window);
  if (it == d.windows.end()) return false;
  // Counted after the existence check but before the refusal, so a refused attempt shows up in the
  // count and a call for an unknown window does not.
  ++d.focus_calls;
  if (d.refuse_focus) return false;
  it->second.minimized = false;
  ++it->second.raises;
  d.foreground = window;
  return true;
}

std::optional<Pointer> pointer() {
  auto& d = desktop();
  std::lock_guard<std::recursive_mutex> g(d.mutex);
  if (d.pointer_script.empty()) return Pointer{};
  // The index stops at the script's size, so two entries are read as 0, 1, 1, 1. Entries appended
  // later are still picked up from there. An empty script answers a pointer at (0, 0) with the
  // button up, not a failed read.
  size_t i = d.pointer_next < d.pointer_script.size() ? d.pointer_next++ : d.pointer_script.size() - 1;
  return d.pointer_script[i];
}

}  // namespace tessivane::platform
