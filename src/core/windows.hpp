// Small window operations the other native parts share, and hide-all.
//
// Every operation looks a frame up by its label; a label without a window or
// without a native handle is skipped without a word. They may be called from
// any thread: questions wait for the event loop's answer, switches are handed
// to it, and the raise of `pin_topmost` goes out on the caller's own display
// connection.
#pragma once
#include <string>

#include "core/command.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace tessivane {

// The six frames, in the order the program looks at them.
inline constexpr const char* kFrameLabels[] = {"main", "puck", "box", "flyout", "snip", "vantil"};
// The frames that stay over the game.
inline constexpr const char* kOverlayLabels[] = {"puck", "box", "flyout"};

// Whether the window belongs to one of the six frames: its top-level window
// is the top-level window of a frame. A child of a frame counts as the frame;
// a separate window that a frame merely owns does not. False for 0.
bool is_own_window(platform::NativeHandle window);

// Visible and not minimised. A minimised question that cannot be answered
// counts as not minimised.
bool is_showing(const std::string& label);

// Puts the frame at the top of the stacking order without moving, sizing or
// activating it: keep-above, then a raise.
void pin_topmost(const std::string& label);

// Pins the frames in this order unless always-on-top is suspended. A caller
// off the event loop that gathered the handles through it uses this: a
// dialog may have suspended the frames while it waited.
void pin_unless_suspended(const std::vector<platform::NativeHandle>& frames);

// Unminimise, always-on-top on, show, pin; a step that fails does not stop
// the next.
void show_pinned(const std::string& label);

// Hide-all off (a broken `Hidden` is left as it is), then the puck, the box
// and the flyout shown and pinned. The settings panel is not touched.
void show_overlays();

// The outcome of the hide-all toggle: the new state, or the error for the user.
struct HideToggle {
  bool hidden = false;
  std::string error;  // non-empty when nothing was changed
};
// Hide-all on: the settings panel, the box and the flyout hide (the puck
// never does). Hide-all off: only the box comes back, pinned. `Hidden` is held
// while the windows change. No event is emitted here.
HideToggle toggle_hidden();

// The window manager stops offering the frame maximise.
void drop_maximize_box(const std::string& label);

// Lowers the frames out of always-on-top around a dialog of the system's.
// Keep the guard for as long as the dialog and its outcome last; its release,
// on every way out, runs `restore_topmost`.
struct TopmostGuard {
  TopmostGuard() = default;
  TopmostGuard(const TopmostGuard&) = delete;
  TopmostGuard& operator=(const TopmostGuard&) = delete;
  TopmostGuard(TopmostGuard&& other) noexcept : active(other.active) { other.active = false; }
  TopmostGuard& operator=(TopmostGuard&&) = delete;
  ~TopmostGuard();
  bool active = false;
};
[[nodiscard]] TopmostGuard suspend_topmost();
// Clears the suspension; the frames showing at that moment are pinned again,
// a hidden or minimised one keeps always-on-top off.
void restore_topmost();

shell::Answer cmd_toggle_hide_all(const CommandContext&, const Args&);

}  // namespace tessivane
