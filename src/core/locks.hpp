// Frame locks: a locked frame stays in view but lets clicks through to the
// game, except over the live rectangles its page measured (its controls).
#pragma once
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/state.hpp"

namespace tessivane {

// Live rectangles in the form the shell's click-through switch takes.
std::vector<platform::Rect> to_rects(const std::vector<LiveRect>& live);

// Locks or unlocks a frame and switches its click-through at once. Answers
// whether the frame is now locked; the puck is never locked.
shell::Answer set_window_lock(const std::string& label, bool locked, const std::vector<LiveRect>& live);
// The labels of the locked frames.
shell::Answer locked_windows();
// Asks every frame's lock control to lock (none locked yet) or unlock (any
// locked) through "qvx:locks"; the controls update Locks themselves.
shell::Answer toggle_all_locks();

shell::Answer cmd_set_window_lock(const CommandContext&, const Args&);
shell::Answer cmd_locked_windows(const CommandContext&, const Args&);
shell::Answer cmd_toggle_all_locks(const CommandContext&, const Args&);

}  // namespace tessivane
