// In-memory desktop for the unit tests: tests set it up, the core's calls
// read and change it, and tests look at what happened.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tessivane::platform::fake {

struct FakeWindow {
  NativeHandle parent = 0;  // 0: a top-level window
  Rect rect{};
  bool keep_above = false;
  bool maximize_allowed = true;
  int raises = 0;
  std::string title;
  bool visible = true;
  bool minimized = false;
};

struct Desktop {
  std::recursive_mutex mutex;
  std::vector<Monitor> monitors;
  std::map<NativeHandle, FakeWindow> windows;
  // A scripted pointer: each pointer() call takes the next entry (the last
  // one repeats); an empty optional in the script is a failed read.
  std::vector<std::optional<Pointer>> pointer_script;
  size_t pointer_next = 0;
  NativeHandle foreground = 0;  // what foreground_window() answers
  std::vector<NativeHandle> raised;  // every raise, in order
  // Front-to-back order of windows (top-levels and children); the window
  // list and the point query go by it, then by handle for the others.
  std::vector<NativeHandle> stacking;
  bool refuse_focus = false;  // focus_window() fails while set
  int focus_calls = 0;
  // The watcher's waits: a test hands in what a wait does (move its clock
  // on, end early); without one a wait ends at once as timed out.
  std::function<DesktopWait(std::chrono::milliseconds)> wait;
  std::vector<std::chrono::milliseconds> waits;  // every timeout asked for
  int wakes = 0;                    // wake_desktop_wait() calls
  bool announced = true;            // what foreground_announced() answers
  std::vector<NativeHandle> shown_watched;
  // The pointer watch: whether it holds (off unless a test turns it on, as
  // for a desktop that cannot tell), the windows watched, and every wait's
  // `moves_after`.
  bool pointer_watch_holds = false;
  std::vector<NativeHandle> pointer_watched;
  std::vector<std::chrono::milliseconds> moves_after;
};

// The one fake desktop; reset() puts it back to a single 1920 x 1080 monitor.
Desktop& desktop();
void reset();

}  // namespace tessivane::platform::fake
