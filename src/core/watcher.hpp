// The watcher thread: tends the frames while a game runs. Each pass remembers
// the last foreign window in front, makes every locked frame click-through
// except where the cursor is over one of its live rectangles, pins the frames
// back above the game when the foreground changes and at a steady beat, and
// sends the auto-read tick that makes the box read again.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/state.hpp"
#include "platform/platform.hpp"

namespace tessivane {

inline constexpr std::chrono::milliseconds kWatchSleep{60};
// Every 17th pass re-pins the frames even without a foreground change:
// about once a second.
inline constexpr std::uint32_t kRepinEvery = 17;
inline constexpr std::uint64_t kAutoReadFloorMs = 2000;

using WatchClock = std::function<std::chrono::steady_clock::time_point()>;

// Whether a cursor at (cx, cy) falls on the window at `window` (half-open)
// and on one of its live rectangles, counted from the window's top-left
// corner. Sums are made in 64 bits, so a window far out on the desktop with
// a large rectangle cannot wrap round into a hit.
bool takes_cursor(const platform::Rect& window, const std::vector<LiveRect>& live, std::int32_t cx, std::int32_t cy);

// One pass without the sleep. `now` is read only when the auto-read tick is
// due for a check; tests hand in a fake clock.
void watch_pass(const WatchClock& now = std::chrono::steady_clock::now);

// The thread body: sleeps 60 ms, then runs a pass, forever.
[[noreturn]] void watch_windows();

// Starts the watcher on a plain thread of the shell's that is never joined.
// Stops the program when the system refuses a new thread.
void start_watcher();

}  // namespace tessivane
