// The watcher thread: tends the frames while a game runs. Each pass remembers
// the last foreign window in front, makes every locked frame click-through
// except where the cursor is over one of its live rectangles, pins the frames
// back above the game when the foreground changes and at a steady beat, and
// sends the auto-read tick that makes the box read again.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// What a pass saw that tells how long the thread may wait for the next one.
struct PassSeen {
  bool frames_locked = true;  // the click-through follows the cursor
  // The desktop tells of the pointer's motion over the locked frames and of
  // their moves, so the cursor is judged when something moved rather than
  // on every pass.
  bool follows_motion = false;
  // While auto-read is on, the box shows and no drag runs: when the next
  // tick is due.
  std::optional<std::chrono::steady_clock::time_point> tick_due;
};

// One pass without the wait. `now` is read only when the auto-read tick is
// due for a check; tests hand in a fake clock.
PassSeen watch_pass(const WatchClock& now = std::chrono::steady_clock::now);

// How many 60 ms passes the thread may let go by before its next pass: one
// while a frame is locked and the pointer over it goes untold, or foreground
// changes go unannounced; else up to the next re-pin beat or the next
// auto-read tick, whichever comes first.
std::uint32_t passes_to_wait(const PassSeen& seen, std::chrono::steady_clock::time_point now);

// One turn of the thread: waits as passes_to_wait allows (less when the
// desktop or the core has news), counts the passes the wait stood for, runs
// a pass. `settle` is how many turns still wait one pass only.
PassSeen watch_turn(const PassSeen& last, int& settle, const WatchClock& now = std::chrono::steady_clock::now);

// Ends the watcher's wait at once: a lock, an auto-read switch or the end of
// a drag needs a pass now, not at the next beat.
void wake_watcher();

// The thread body: turns forever; the first pass comes one pass after start.
[[noreturn]] void watch_windows();

// Starts the watcher on a plain thread of the shell's that is never joined.
// Stops the program when the system refuses a new thread.
void start_watcher();

}  // namespace tessivane
