#include "core/locks.hpp"

#include "core/watcher.hpp"
#include "shell/shell.hpp"

namespace tessivane {
namespace {

constexpr const char* kUnreadable = "lock state unreadable";

}  // namespace

std::vector<platform::Rect> to_rects(const std::vector<LiveRect>& live) {
  std::vector<platform::Rect> out;
  out.reserve(live.size());
  for (const auto& r : live) out.push_back(platform::Rect{r.x, r.y, r.w, r.h});
  return out;
}

shell::Answer set_window_lock(const std::string& label, bool locked, const std::vector<LiveRect>& live) {
  if (label == "puck") return shell::answer_value(false);
  if (!shell::has_window(label)) return shell::answer_error("no window called " + label);
  auto locks = hold(state().locks);
  if (!locks) return shell::answer_error(kUnreadable);
  // The map changes before the switch, and keeps the change when the switch
  // fails: the watcher then retries the click-through on its own passes.
  bool switched;
  if (locked) {
    (*locks)[label] = live;
    switched = shell::set_click_through(label, true, to_rects(live));
  } else {
    locks->erase(label);
    switched = shell::set_click_through(label, false, {});
  }
  // A locked frame needs the watcher on every pass; it may be in a long wait.
  wake_watcher();
  if (!switched) return shell::answer_error("could not switch click-through for " + label);
  return shell::answer_value(locked);
}

shell::Answer locked_windows() {
  shell::Json labels = shell::Json::array();
  {
    auto locks = hold(state().locks);
    if (!locks) return shell::answer_error(kUnreadable);
    for (const auto& [label, rects] : *locks) labels.push_back(label);
  }
  return shell::answer_value(std::move(labels));
}

shell::Answer toggle_all_locks() {
  bool none_locked;
  {
    auto locks = hold(state().locks);
    if (!locks) return shell::answer_error(kUnreadable);
    none_locked = locks->empty();
  }
  const bool locked = none_locked;
  shell::emit("qvx:locks", shell::Json{{"locked", locked}});
  return shell::answer_value(locked);
}

shell::Answer cmd_set_window_lock(const CommandContext&, const Args& args) {
  // A missing or null list is an empty one.
  return set_window_lock(args.str(0), args.flag(1), args.opt_rects(2).value_or(std::vector<LiveRect>{}));
}
shell::Answer cmd_locked_windows(const CommandContext&, const Args&) { return locked_windows(); }
shell::Answer cmd_toggle_all_locks(const CommandContext&, const Args&) { return toggle_all_locks(); }

}  // namespace tessivane
