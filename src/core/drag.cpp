#include "core/drag.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "core/state.hpp"
#include "core/watcher.hpp"
#include "shell/shell.hpp"

namespace tessivane {
namespace {

std::mutex g_starter_mutex;
DragStarter g_starter;

bool start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {
    return false;  // no thread to be had: the caller ends the drag itself
  }
}

// Cursor plus offset, kept inside the signed 32-bit range instead of wrapping.
std::int32_t add_clamped(std::int32_t a, std::int64_t b) {
  std::int64_t v = static_cast<std::int64_t>(a) + b;
  v = std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(v);
}

void drag_event(const std::string& label, bool active) {
  try {
    shell::emit("qvx:drag", shell::Json{{"label", label}, {"active", active}});
  } catch (...) {
    // A lost event must not keep the drag from starting or ending.
  }
}

}  // namespace

DragIo desktop_drag_io() {
  return DragIo{
      [] { return platform::pointer(); },
      [](const std::string& label) { return shell::window_rect(label); },
      [](const std::string& label, std::int32_t x, std::int32_t y) {
        return shell::set_position_physical(label, x, y);
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

void set_drag_starter(DragStarter starter) {
  std::lock_guard<std::mutex> g(g_starter_mutex);
  g_starter = std::move(starter);
}

void begin_manual_drag(const std::string& label) {
  if (!shell::has_window(label)) return;
  // Only the caller that turns the flag on starts a drag.
  if (DRAGGING.exchange(true)) return;
  drag_event(label, true);
  DragStarter starter;
  {
    std::lock_guard<std::mutex> g(g_starter_mutex);
    starter = g_starter;
  }
  auto body = [label] { run_manual_drag(label, desktop_drag_io()); };
  bool started = false;
  try {
    started = starter ? starter(std::move(body)) : start_thread(std::move(body));
  } catch (...) {
    started = false;
  }
  // Without a drag thread nobody else would clear the flag.
  if (!started) end_manual_drag(label);
}

void run_manual_drag(const std::string& label, const DragIo& io) {
  try {
    auto start = io.pointer();
    auto origin = start ? io.window_rect(label) : std::nullopt;
    if (start && origin) {
      const std::int64_t dx = static_cast<std::int64_t>(origin->x) - start->x;
      const std::int64_t dy = static_cast<std::int64_t>(origin->y) - start->y;
      for (;;) {
        // One query answers both the button and the position.
        auto p = io.pointer();
        if (!p || !p->left_down) break;
        if (!io.move(label, add_clamped(p->x, dx), add_clamped(p->y, dy))) break;
        io.sleep(kDragPoll);
      }
    }
  } catch (...) {
    // Whatever went wrong, the drag still ends below.
  }
  end_manual_drag(label);
}

void end_manual_drag(const std::string& label) {
  DRAGGING.exchange(false);
  // A tick that came due during the drag is sent on the next pass.
  wake_watcher();
  {
    auto frame = hold(state().last_frame);
    if (frame) *frame = std::nullopt;
  }
  drag_event(label, false);
}

shell::Answer cmd_begin_manual_drag(const CommandContext&, const Args& args) {
  begin_manual_drag(args.str(0));
  return shell::answer_null();
}

}  // namespace tessivane
