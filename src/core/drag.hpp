// Manual dragging of a frame: the core moves the window with the cursor
// itself, so the window manager's own move loop (and its edge snapping) never
// takes part and the frame lands exactly where it is released.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "platform/platform.hpp"

namespace tessivane {

// How often the drag loop looks at the cursor (about 125 moves a second).
inline constexpr std::chrono::milliseconds kDragPoll{8};

// What the drag loop needs from outside. The real drag thread uses the
// platform's pointer (its own display connection) and the shell's window
// position and moves; tests hand in scripted ones and run the loop inline.
struct DragIo {
  std::function<std::optional<platform::Pointer>()> pointer;
  std::function<std::optional<platform::Rect>(const std::string& label)> window_rect;
  std::function<bool(const std::string& label, std::int32_t x, std::int32_t y)> move;
  std::function<void(std::chrono::milliseconds)> sleep;
};
DragIo desktop_drag_io();

// Starts the body of a drag on its own thread. Swappable so that tests can
// run the very same body where they can watch it; nullptr restores the plain
// detached thread. Returns false when no thread could be started.
using DragStarter = std::function<bool(std::function<void()> body)>;
void set_drag_starter(DragStarter starter);

// Starts a manual drag of the window, unless it does not exist or a drag
// already runs (both silent). Run on the event loop.
void begin_manual_drag(const std::string& label);

// The drag thread's body: follows the cursor until the left button is up or
// a question or move fails, then always ends the drag.
void run_manual_drag(const std::string& label, const DragIo& io);

// Clears DRAGGING, forgets the last box frame (the window moved, so the next
// capture is new) and tells every page the drag is over.
void end_manual_drag(const std::string& label);

shell::Answer cmd_begin_manual_drag(const CommandContext&, const Args&);

}  // namespace tessivane
