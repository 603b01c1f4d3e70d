#include "reading/box.hpp"

#include <algorithm>
#include <limits>

#include "core/state.hpp"
#include "core/watcher.hpp"
#include "core/windows.hpp"

namespace tessivane {

shell::Answer cmd_is_dragging(const CommandContext&, const Args&) { return shell::answer_value(DRAGGING.load()); }

shell::Answer cmd_show_box(const CommandContext&, const Args&) {
  // Measured before anything changes: the answer is about the box as the
  // user saw it when they clicked.
  const bool was_showing = shell::has_window("box") && is_showing("box");
  {
    // Showing the box ends hide-all; a broken record only skips that step.
    auto hidden = hold(state().hidden);
    if (hidden) *hidden = false;
  }
  if (!shell::has_window("box")) return shell::answer_error("the box is not open");
  show_pinned("box");
  return shell::answer_value(was_showing);
}

std::uint64_t auto_read_interval_ms(std::optional<std::uint64_t> interval_secs) {
  if (!interval_secs) return 3000;
  const std::uint64_t secs = std::max<std::uint64_t>(*interval_secs, 2);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

shell::Answer cmd_set_auto_read(const CommandContext&, const Args& args) {
  const bool enabled = args.flag(0);
  AutoRead& a = state().auto_read;
  a.enabled.store(enabled);
  a.interval_ms.store(auto_read_interval_ms(args.opt_u64(1)));
  {
    // The next tick counts from now; a broken record only skips the reset.
    auto last = hold(a.last_tick);
    if (last) *last = std::nullopt;
  }
  // The first tick comes on the next pass, not at the end of a long wait.
  wake_watcher();
  return shell::answer_value(enabled);
}

}  // namespace tessivane
