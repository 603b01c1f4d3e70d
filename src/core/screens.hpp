// Frames that follow the monitors: when monitors go away or change size, an
// overlay left wholly outside every monitor comes back onto the nearest one.
// A frame that still touches a monitor (dragged partly off screen on
// purpose) stays exactly where it is.
#pragma once
#include <optional>
#include <vector>

#include "platform/platform.hpp"

namespace tessivane {

// The new top-left corner for a window wholly outside every monitor: inside
// the nearest monitor (the first of equals: the primary one), as close to
// where it was as fits; a window larger than the monitor keeps its top-left
// corner on it. Nothing when the window overlaps a monitor or there is none.
std::optional<platform::Rect> back_on_screen(const platform::Rect& window, const std::vector<platform::Monitor>& monitors);

// Runs on the event loop after a change of the monitors: the puck, the box
// and the flyout, shown or hidden.
void keep_overlays_on_screen();

}  // namespace tessivane
