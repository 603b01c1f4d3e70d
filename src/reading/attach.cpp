/*
 * Keeps one record of the attached window in shared state and answers the commands that set,
 * clear, report and focus it, along with a window list and a lookup by desktop point. Commands
 * that touch the record take it through hold() and answer an error when that yields nothing.
 * Attaching stores a root window's handle, and the status compares the foreground window's root
 * with it, so both sides pass through root_or_self. A closed window stays recorded and is reported
 * as gone until a detach or another attach.
 */
#include "reading/attach.hpp"

#include <algorithm>

#include "core/windows.hpp"

namespace tessivane {
namespace {

using shell::Json;

constexpr const char* kUnreadable = "attach state unreadable";

// Ownership is judged by exact, case-sensitive title equality, not by handle. The entry is taken
// by value so that callers can move it in and get it back.
std::optional<WindowEntry> own_title_filter(WindowEntry e, const std::vector<std::string>& own) {
  if (is_blank(e.title)) return std::nullopt;
  if (std::find(own.begin(), own.end(), e.title) != own.end()) return std::nullopt;
  return e;
}

// Falls back to the window itself when no root is reported, so a nonzero handle never turns into
// 0.
platform::NativeHandle root_or_self(platform::NativeHandle w) {
  platform::NativeHandle root = platform::root_of(w);
  return root != 0 ? root : w;
}

// A visible window with a title that is not blank, as a list entry.
std::optional<WindowEntry> collect_visible_window(platform::NativeHandle w) {
  if (!platform::window_visible(w)) return std::nullopt;
  std::string title = platform::window_title(w);
  if (is_blank(title)) return std::nullopt;
  return WindowEntry{w, std::move(title)};
}

}  // namespace

Json window_entry_json(const WindowEntry& e) {
  Json j = Json::object();
  j["hwnd"] = e.hwnd;
  j["title"] = e.title;
  return j;
}

// Absent values are written as null instead of being left out, so the same six keys appear in each
// answer; the rectangle becomes [x, y, w, h].
Json attach_status_json(const AttachStatus& s) {
  Json j = Json::object();
  j["attached"] = s.attached;
  j["hwnd"] = s.hwnd ? Json(*s.hwnd) : Json(nullptr);
  j["title"] = s.title ? Json(*s.title) : Json(nullptr);
  j["focused"] = s.focused;
  j["rect"] = s.rect ? Json::array({s.rect->x, s.rect->y, s.rect->w, s.rect->h}) : Json(nullptr);
  j["gone"] = s.gone;
  return j;
}

std::vector<std::string> own_titles() {
  std::vector<std::string> out;
  for (const char* label : kFrameLabels) {
    auto h = shell::native_handle(label);
    if (!h || *h == 0) continue;
    // A title that cannot be read is empty, and an empty title never marks
    // another program's window as ours.
    std::string title = platform::window_title(*h);
    if (!title.empty()) out.push_back(std::move(title));
  }
  return out;
}

std::vector<WindowEntry> attachable_windows() {
  std::vector<WindowEntry> found;
  for (platform::NativeHandle w : platform::top_level_windows())
    if (auto e = collect_visible_window(w)) found.push_back(std::move(*e));
  // Read once for the whole list, since it asks for the title of each frame again.
  const auto own = own_titles();
  std::vector<std::pair<std::string, WindowEntry>> keyed;
  // The key is finished before the pair is built, and std::move alone changes nothing, so
  // lower_case sees the full title whichever argument is evaluated first.
  for (auto& e : found)
    if (auto kept = own_title_filter(std::move(e), own)) keyed.emplace_back(lower_case(kept->title), std::move(*kept));
  // Byte order of UTF-8 (std::string compares as unsigned bytes), a prefix first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WindowEntry> out;
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

shell::Answer cmd_list_windows(const CommandContext&, const Args&) {
  Json list = Json::array();
  for (const auto& e : attachable_windows()) list.push_back(window_entry_json(e));
  return shell::answer_value(std::move(list));
}

shell::Answer cmd_attach_window(const CommandContext&, const Args& args) {
  const platform::NativeHandle hwnd = args.handle(0);
  const auto given = args.opt_str(1);
  if (hwnd <= 0 || !platform::window_exists(hwnd)) return shell::answer_error("that window is no longer open");
  const platform::NativeHandle root = root_or_self(hwnd);
  // A blank given title counts as none; the fallback is the root's title, not that of the handle
  // passed in.
  std::string title = given && !is_blank(*given) ? *given : platform::window_title(root);
  WindowEntry entry{root, std::move(title)};
  {
    // The title is already read, so the record is held only for the assignment.
    auto held = hold(state().attached);
    if (!held) return shell::answer_error(kUnreadable);
    *held = entry;
  }
  return shell::answer_value(window_entry_json(entry));
}

shell::Answer cmd_detach_window(const CommandContext&, const Args&) {
  auto held = hold(state().attached);
  if (!held) return shell::answer_error(kUnreadable);
  *held = std::nullopt;
  return shell::answer_null();
}

shell::Answer cmd_attach_status(const CommandContext&, const Args&) {
  auto held = hold(state().attached);
  if (!held) return shell::answer_error(kUnreadable);
  // With nothing attached these defaults are the answer: focused is true, gone is false and the
  // rest is false or null.
  AttachStatus s;
  if (*held) {
    // A reference into the record, valid only while `held` lives.
    const WindowEntry& e = **held;
    s.attached = true;
    s.hwnd = e.hwnd;
    s.title = e.title;
    if (platform::window_exists(e.hwnd)) {
      const platform::NativeHandle fg = platform::foreground_window();
      // Comparing roots lets a focused child window count as its attached parent.
      s.focused = fg != 0 && root_or_self(fg) == e.hwnd;
      s.rect = platform::window_rect(e.hwnd);
    } else {
      // Needed because the field starts as true.
      s.focused = false;
      s.gone = true;
    }
  }
  return shell::answer_value(attach_status_json(s));
}

// Answers false when nothing is attached, and an error only when focusing fails and the window no
// longer exists. A failed focus on a window that is still open answers true.
shell::Answer cmd_focus_attached(const CommandContext&, const Args&) {
  platform::NativeHandle handle = 0;
  {
    auto held = hold(state().attached);
    if (!held) return shell::answer_error(kUnreadable);
    if (!*held) return shell::answer_value(false);
    handle = (*held)->hwnd;
  }
  // The lock is released: focusing waits on the window manager, and the
  // hotkey handler may want the record meanwhile.
  if (!platform::focus_window(handle) && !platform::window_exists(handle))
    return shell::answer_error("that window has closed");
  return shell::answer_value(true);
}

shell::Answer cmd_window_at_point(const CommandContext&, const Args& args) {
  const platform::NativeHandle w = platform::window_at(args.i32(0), args.i32(1));
  if (w == 0) return shell::answer_null();
  const platform::NativeHandle root = root_or_self(w);
  // A blank or own title gives null, just as an empty point does.
  auto entry = own_title_filter(WindowEntry{root, platform::window_title(root)}, own_titles());
  return entry ? shell::answer_value(window_entry_json(*entry)) : shell::answer_null();
}

}  // namespace tessivane
