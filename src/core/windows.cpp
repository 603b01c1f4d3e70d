#include "core/windows.hpp"

#include "core/state.hpp"

#include <mutex>

namespace tessivane {
namespace {

// A window's top-level window; the window itself when it has none to give.
platform::NativeHandle top_of(platform::NativeHandle window) {
  platform::NativeHandle root = platform::root_of(window);
  return root ? root : window;
}

// The frames whose always-on-top the Save As dialog must not fight with.
constexpr const char* kPinnedLabels[] = {"puck", "box", "flyout", "snip"};

// Held from the suspension question through the pins' round trip, and by a
// suspension while it begins: the server then has the pins before the
// dialog's keep-above offs, which win.
std::mutex g_pin_gate;

}  // namespace

bool is_own_window(platform::NativeHandle window) {
  if (window == 0) return false;
  const platform::NativeHandle mine = top_of(window);
  for (const char* label : kFrameLabels) {
    auto h = shell::native_handle(label);
    if (!h || *h == 0) continue;
    if (top_of(*h) == mine) return true;
  }
  return false;
}

bool is_showing(const std::string& label) {
  auto visible = shell::is_visible(label);
  if (!visible || !*visible) return false;
  auto minimized = shell::is_minimized(label);
  return !(minimized && *minimized);
}

void pin_topmost(const std::string& label) {
  // Only the handle question goes through the event loop; keep-above and the
  // raise go out on this thread's own connection and do not wait for it.
  auto h = shell::native_handle(label);
  if (!h || *h == 0) return;
  platform::pin_above(*h);
}

void pin_unless_suspended(const std::vector<platform::NativeHandle>& frames) {
  std::lock_guard<std::mutex> gate(g_pin_gate);
  if (TOPMOST_SUSPENDED.load()) return;
  platform::pin_above_in_order(frames);
}

void show_pinned(const std::string& label) {
  shell::unminimize(label);
  shell::set_always_on_top(label, true);
  shell::show(label);
  pin_topmost(label);
}

void show_overlays() {
  // Event-loop work: from another thread it waits for the loop rather than
  // holding anything while the loop is busy.
  if (!shell::on_main_thread()) return shell::run_on_main([] { show_overlays(); });
  {
    auto hidden = hold(state().hidden);
    if (hidden) *hidden = false;
  }
  for (const char* label : kOverlayLabels) show_pinned(label);
}

HideToggle toggle_hidden() {
  if (!shell::on_main_thread()) {
    HideToggle out;
    shell::run_on_main([&] { out = toggle_hidden(); });
    return out;
  }
  auto hidden = hold(state().hidden);
  if (!hidden) return {false, "hide state unreadable"};
  if (*hidden) {
    // The puck was never hidden; the flyout and the settings panel come back
    // through their own paths.
    show_pinned("box");
  } else {
    for (const char* label : {"main", "box", "flyout"}) shell::hide(label);
  }
  *hidden = !*hidden;
  return {*hidden, {}};
}

shell::Answer cmd_toggle_hide_all(const CommandContext&, const Args&) {
  HideToggle t = toggle_hidden();
  if (!t.error.empty()) return shell::answer_error(t.error);
  return shell::answer_value(t.hidden);
}

void drop_maximize_box(const std::string& label) {
  if (auto h = shell::native_handle(label); h && *h) platform::drop_maximize(*h);
}

TopmostGuard::~TopmostGuard() {
  if (active) restore_topmost();
}

TopmostGuard suspend_topmost() {
  {
    std::lock_guard<std::mutex> gate(g_pin_gate);
    TOPMOST_SUSPENDED.exchange(true);
  }
  for (const char* label : kPinnedLabels) shell::set_always_on_top(label, false);
  TopmostGuard guard;
  guard.active = true;
  return guard;
}

void restore_topmost() {
  TOPMOST_SUSPENDED.exchange(false);
  for (const char* label : kPinnedLabels) {
    if (!is_showing(label)) continue;
    shell::set_always_on_top(label, true);
    pin_topmost(label);
  }
}

}  // namespace tessivane
