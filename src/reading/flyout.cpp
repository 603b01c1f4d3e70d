#include "reading/flyout.hpp"

#include <algorithm>
#include <limits>

#include "core/windows.hpp"

namespace tessivane {
namespace {

// Screen arithmetic is done wide and brought back into the signed 32-bit
// range the answer speaks, so a window far off the desktop cannot wrap round.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

FlyoutPlacement choose_flyout_place(const platform::Rect& box, std::int32_t fw, std::int32_t fh,
                                    const platform::Monitor& monitor, const std::optional<std::string>& prefer) {
  const std::int64_t bx = box.x, by = box.y, bw = box.w, bh = box.h, w = fw, h = fh, gap = kFlyoutGap;
  const std::int64_t mx = monitor.x, my = monitor.y;
  const std::int64_t R = mx + monitor.width, B = my + monitor.height;
  // max(min(..)) rather than std::clamp: a flyout larger than the monitor
  // makes the bounds cross, and then the monitor's own edge must win.
  const std::int64_t cy = std::max(std::min(by, B - h), my);
  const std::int64_t cx = std::max(std::min(bx, R - w), mx);

  struct Wide {
    const char* side;
    std::int64_t room, x, y;
  };
  const Wide all[] = {
      {"right", R - (bx + bw) - w - gap, bx + bw + gap, cy},
      {"left", bx - mx - w - gap, bx - w - gap, cy},
      {"below", B - (by + bh) - h - gap, cx, by + bh + gap},
      {"above", by - my - h - gap, cx, by - h - gap},
  };
  std::vector<PlacementCandidate> kept;
  for (const Wide& c : all)
    if (c.room >= 0) kept.push_back({c.side, clamp32(c.x), clamp32(c.y), clamp32(c.room)});
  // Stable: equal rooms keep the order right, left, below, above.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.room > b.room; });

  FlyoutPlacement out;
  if (kept.empty()) {
    out.side = "clamped";
    out.x = clamp32(std::max(std::min(bx + bw + gap, R - w), mx));
    out.y = clamp32(cy);
    return out;
  }
  for (const auto& c : kept) out.options.push_back(c.side);
  const PlacementCandidate* chosen = &kept.front();
  if (prefer)
    for (const auto& c : kept)
      if (c.side == *prefer) chosen = &c;
  out.side = chosen->side;
  out.x = chosen->x;
  out.y = chosen->y;
  return out;
}

shell::Json placement_json(const FlyoutPlacement& p) {
  shell::Json j = shell::Json::object();
  j["x"] = p.x;
  j["y"] = p.y;
  j["side"] = p.side;
  j["options"] = p.options;
  return j;
}

shell::Answer cmd_place_flyout(const CommandContext&, const Args& args) {
  if (!shell::has_window("box")) return shell::answer_error("the box is not open");
  if (!shell::has_window("flyout")) return shell::answer_error("the flyout is not open");
  auto box = shell::window_rect("box");
  if (!box) return shell::answer_error("could not read the box window's position and size");
  auto fly = shell::window_rect("flyout");
  if (!fly) return shell::answer_error("could not read the flyout window's size");
  auto monitor = shell::current_monitor("box");
  if (!monitor) return shell::answer_error("no monitor for the box");
  FlyoutPlacement p = choose_flyout_place(*box, fly->w, fly->h, *monitor, args.opt_str(0));
  if (!shell::set_position_physical("flyout", p.x, p.y)) return shell::answer_error("could not move the flyout");
  return shell::answer_value(placement_json(p));
}

shell::Answer cmd_show_flyout(const CommandContext&, const Args& args) {
  if (!shell::has_window("flyout")) return shell::answer_error("the flyout is not open");
  if (!args.flag(0)) {
    if (!shell::hide("flyout")) return shell::answer_error("could not hide the flyout");
    return shell::answer_null();
  }
  if (!shell::show("flyout")) return shell::answer_error("could not show the flyout");
  shell::set_always_on_top("flyout", true);  // a failure here leaves it shown, which is what counts
  pin_topmost("flyout");
  // An open settings panel stays above the translations.
  if (shell::has_window("main") && shell::is_visible("main").value_or(false)) {
    shell::set_always_on_top("main", true);
    pin_topmost("main");
  }
  return shell::answer_null();
}

}  // namespace tessivane
