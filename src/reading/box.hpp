// Commands the reading box page calls around its reads.
#pragma once
#include "core/dispatch.hpp"

namespace tessivane {

// Whether a manual drag of a frame is running (the box skips reads then).
shell::Answer cmd_is_dragging(const CommandContext&, const Args&);

}  // namespace tessivane
