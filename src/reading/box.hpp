// Commands the reading box page calls around its reads.
#pragma once
#include "core/command.hpp"

namespace tessivane {

// Whether a manual drag of a frame is running (the box skips reads then).
shell::Answer cmd_is_dragging(const CommandContext&, const Args&);

// Brings the box up (unminimised, pinned, shown) and answers whether it was
// already showing, so a first puck click only shows the box and the next reads.
shell::Answer cmd_show_box(const CommandContext&, const Args&);

// The watcher's auto-read tick: on/off and the interval, at least 2 s.
// Absent interval: the 3 s default.
std::uint64_t auto_read_interval_ms(std::optional<std::uint64_t> interval_secs);
shell::Answer cmd_set_auto_read(const CommandContext&, const Args&);

}  // namespace tessivane
