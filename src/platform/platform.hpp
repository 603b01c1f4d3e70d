// Desktop primitives the program needs, by meaning rather than by any one
// system's names. Two backends implement this header: x11/ for the real
// desktop and fake/ for the unit tests; the build links exactly one.
//
// Every function may be called from any thread. The x11 backend keeps one
// display connection per calling thread, so a worker never shares the GUI
// thread's connection.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/keyboard.hpp"  // synthetic key input
#include "platform/audio.hpp"  // audio input: devices and capture streams

namespace tessivane::platform {

// A native top-level or child window: an X11 window id. 0 is "no window".
using NativeHandle = std::int64_t;

struct Monitor {
  std::string name;
  std::int32_t x = 0, y = 0;            // origin on the desktop, physical pixels
  std::uint32_t width = 0, height = 0;  // physical pixels
  double scale = 1.0;                   // logical-to-physical factor
  bool primary = false;
};

// All monitors, the primary one first when there is one.
std::vector<Monitor> monitors();
std::optional<Monitor> primary_monitor();
// The monitor that holds the physical point, else nothing.
std::optional<Monitor> monitor_at(std::int32_t x, std::int32_t y);

// The top-level window a window belongs to: the client window carrying the
// window manager's state, or the window itself when there is none. 0 for 0 or
// a window that no longer exists.
NativeHandle root_of(NativeHandle window);

// The window the desktop has in front (the active client window), 0 when
// there is none or it cannot be told.
NativeHandle foreground_window();

// The same answer for a thread that asks every few milliseconds: the desktop
// is asked again only after it announced a change (of its active window or
// of its window manager); meanwhile the last answer comes back without a
// round trip. Without a manager nothing is announced and every call asks.
// Each thread keeps its own watch on its own connection.
NativeHandle foreground_window_watched();

// Whether this thread's watch hears of foreground changes. False without a
// window manager: then nothing is announced and a waiting thread would miss
// a change.
bool foreground_announced();

// Adds a window whose showing state (mapped or not, minimised or not) ends
// this thread's waits when it changes; `on` false takes it off again. Moves
// and other changes do not.
void watch_shown_state(NativeHandle window, bool on = true);

// Watches the pointer over exactly these windows for this thread (an empty
// list ends the watch): its motion over them, its crossing into and out of
// them (their input shapes count) and their moves, resizes, maps and unmaps
// end this thread's waits (Moved). Answers false when the watch could not be
// set for every window; the caller then cannot rely on it for this pass.
bool watch_pointer_over(const std::vector<NativeHandle>& windows);

// Why wait_for_desktop returned.
enum class DesktopWait { TimedOut, Announced, Shown, Woken, Moved };

// Blocks the calling thread until its watch hears of a foreground change
// (Announced), of a change of a watched window's showing state (Shown), of
// the pointer or a placement it watches (Moved), another thread calls
// wake_desktop_wait (Woken), or `timeout` has passed. Motion heard before
// `moves_after` has passed ends the wait only then, so a moving pointer ends
// at most one wait per that time. Other news from the desktop is read and
// dropped without ending the wait.
DesktopWait wait_for_desktop(std::chrono::milliseconds timeout,
                             std::chrono::milliseconds moves_after = std::chrono::milliseconds{0});

// Ends a wait_for_desktop at once; given while nobody waits, it ends the
// next wait at once.
void wake_desktop_wait();

// Whether the window still exists on the display.
bool window_exists(NativeHandle window);

// Raises the window above its siblings without moving, sizing or activating
// it. Safe from any thread (it uses the caller's own connection).
void raise_window(NativeHandle window);

// Turns the window's keep-above state on or off through the window manager.
void set_keep_above(NativeHandle window, bool on);

// Keep-above on and a raise, without moving, sizing or activating the window.
// What is already in place is not asked for again: keep-above the window
// manager lists, a raise where the manager already stacks the windows on top
// in this order. Safe from any thread: it uses the caller's own connection
// and waits for nobody.
void pin_above(NativeHandle window);

// pin_above for each window, in the order given, so the last ends on top.
void pin_above_in_order(const std::vector<NativeHandle>& windows);

// Removes the maximise function from what the window manager offers.
void drop_maximize(NativeHandle window);

// Moves and sizes the outer window in physical pixels.
void move_window(NativeHandle window, std::int32_t x, std::int32_t y);
void resize_window(NativeHandle window, std::uint32_t w, std::uint32_t h);

// Position of the window's top-left corner on the desktop and its size, in
// physical pixels.
struct Rect {
  std::int32_t x = 0, y = 0;
  std::int32_t w = 0, h = 0;
};
std::optional<Rect> window_rect(NativeHandle window);

// Physical cursor position on the desktop, and the left button's state.
struct Pointer {
  std::int32_t x = 0, y = 0;
  bool left_down = false;
};
std::optional<Pointer> pointer();

// Pixels copied from the screen: 4 bytes per pixel in the order R, G, B, A
// (A always 255), rows top to bottom with no gap between them.
struct RgbaFrame {
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // exactly width * height * 4 bytes
};
// Where a copy of the desktop comes from: the other programs' windows under
// the rectangle, composed bottom to top as the user sees them with our own
// frames left out (what every read uses), or the root window as it stands,
// our frames included (benchmarks compare the two).
enum class CaptureSource { Windows, Root };
// Copies a rectangle of the desktop in physical pixels into a frame the
// caller may keep between copies (reusing its buffer saves the fresh pages a
// new one costs every time). Whatever lies outside the screen, or where no
// other program's window lies, comes back black. Nothing, or the error text
// for the user.
std::optional<std::string> capture_screen_rect_into(RgbaFrame& into, std::int32_t x, std::int32_t y, std::int32_t w,
                                                    std::int32_t h, CaptureSource source = CaptureSource::Windows);
// A part of a copy as the server left it: `width` x `height` B, G, R, X
// pixels, rows `width` * 4 bytes apart, at (x, y) of the picture.
struct PixelTile {
  const std::uint8_t* pixels = nullptr;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
// A look at a copy before it becomes a frame: rows `width` * 4 bytes apart,
// each pixel R, G, B, A, or B, G, R, X when `bgrx`; or, with no `pixels`,
// the `tiles` (never overlapping) with black wherever none lies. Valid only
// during the look.
struct PixelView {
  const std::uint8_t* pixels = nullptr;
  std::int32_t width = 0, height = 0;
  bool bgrx = false;
  std::span<const PixelTile> tiles{};
};
// Copies a rectangle as capture_screen_rect_into does and lets `look` see
// it. Where the picture is made of windows' pixels in the order the server
// keeps them, `look` sees them where the server put them, with no pass over
// them first (a change test needs no frame); otherwise it sees `into`,
// composed. Within the look, frame_from_view makes `into` the frame.
std::optional<std::string> capture_screen_rect_view(RgbaFrame& into, std::int32_t x, std::int32_t y, std::int32_t w,
                                                    std::int32_t h, const std::function<void(const PixelView&)>& look);
// `into` as the R, G, B, 255 frame of what `view` shows.
void frame_from_view(const PixelView& view, RgbaFrame& into);
inline std::variant<RgbaFrame, std::string> capture_screen_rect(std::int32_t x, std::int32_t y, std::int32_t w,
                                                                std::int32_t h) {
  RgbaFrame out;
  if (auto e = capture_screen_rect_into(out, x, y, w, h)) return *e;
  return out;
}

// Top-level client windows, the one in front first (the manager's stacking
// order; without a manager, the root's children from the top). Windows the
// manager does not manage (menus, tooltips) are not listed.
std::vector<NativeHandle> top_level_windows();

// The window's title as UTF-8 (the EWMH name, else the classic name); empty
// when it has none or the window is gone.
std::string window_title(NativeHandle window);

// Shown to the user: mapped, or minimised (a minimised window still counts,
// it is only withdrawn windows that do not).
bool window_visible(NativeHandle window);
// Minimised (iconified) by the window manager.
bool window_minimized(NativeHandle window);

// The window in front at a desktop point in physical pixels, as deep as the
// window tree goes there (the caller takes its top-level with root_of()); 0
// when the point is off every window but the desktop itself.
NativeHandle window_at(std::int32_t x, std::int32_t y);

// Restores the window when minimised, raises it and gives it the keyboard
// focus, also when it belongs to another program. Whether the window had the
// focus afterwards; false at once for a window that does not exist.
bool focus_window(NativeHandle window);

// Opens a web address with the desktop's default handler for its scheme,
// never through a shell command line. The error text for the user, or
// nothing when the handler was started.
std::optional<std::string> open_in_default_browser(const std::string& uri);

// ---- global shortcuts ---------------------------------------------------
// Key combinations held system-wide, reported to one handler as they go down
// and up. An accelerator text is modifiers and one key joined by "+"; see
// parse_shortcut().
enum ShortcutMod : std::uint8_t { kModCtrl = 1, kModAlt = 2, kModShift = 4, kModSuper = 8 };
struct Shortcut {
  std::uint8_t mods = 0;  // ShortcutMod bits
  std::string key;        // canonical key name ("Backquote", "KeyA", "F10", ...)
  bool operator==(const Shortcut&) const = default;
  bool operator<(const Shortcut& o) const { return mods != o.mods ? mods < o.mods : key < o.key; }
};
enum class KeyState { Pressed, Released };

// Parts separated by "+", each matched without regard to case and to the
// blanks around it: any of the modifier words and exactly one key, named by
// its physical key ("Backquote", "KeyA", "Digit1", "F1".."F24", "ArrowUp",
// ...) or, for letters, digits and punctuation, by its character ("A", "7",
// "`"). Any other single character names the key that types it. The error
// text for the user when the text does not parse.
std::variant<Shortcut, std::string> parse_shortcut(std::string_view accelerator);
// The accelerator text: modifiers in the order Ctrl, Alt, Shift, Super, then
// the canonical key name.
std::string format_shortcut(const Shortcut& s);

// The one handler of every registered combination: one press when it goes
// down (auto-repeat adds none) and one release when its key comes up. Called
// on the shortcut service's own thread; install it before the first register.
using ShortcutHandler = std::function<void(const Shortcut&, KeyState)>;
void set_shortcut_handler(ShortcutHandler handler);
// Holds the combination system-wide. Nothing, or the error text: the text
// does not parse, the combination is held already (by this program too), or
// the desktop refused it (another program holds it).
std::optional<std::string> register_shortcut(const std::string& accelerator);
// Lets the combination go. Nothing, or why not (it was not held by us).
std::optional<std::string> unregister_shortcut(const std::string& accelerator);

// A key-map change moves keys, and the service grabs every registered
// combination again. One it cannot grab again stays registered but lost: it
// fires no more until it is registered anew or a later change lets the grab
// be had. The handler hears of each loss once, on the service's thread.
using LostShortcutHandler = std::function<void(const Shortcut&, const std::string& why)>;
void set_lost_shortcut_handler(LostShortcutHandler handler);
// Why the registered combination is lost, or nothing while it is held (and
// for a text that is not registered).
std::optional<std::string> shortcut_lost(const std::string& accelerator);

// On: no combination of ours takes a key until it is turned off again, so
// synthetic typing reaches the focused window whole and fires none of them.
// Returns once the desktop has let the keys go. Calls nest. A key held when
// it began still reports its release.
void suspend_shortcuts(bool on);

}  // namespace tessivane::platform
