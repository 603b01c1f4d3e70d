// Attaching to a game window: the window list, the commands that attach,
// detach, report and focus, and the window under a desktop point.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace tessivane {

// {"hwnd", "title"} in that order.
shell::Json window_entry_json(const WindowEntry& e);

// What attach_status answers.
struct AttachStatus {
  bool attached = false;
  std::optional<std::int64_t> hwnd;
  std::optional<std::string> title;
  bool focused = true;
  std::optional<platform::Rect> rect;
  bool gone = false;
};
shell::Json attach_status_json(const AttachStatus& s);

// The titles of the program's own frames, empty ones left out.
std::vector<std::string> own_titles();

// The windows a player can attach to, sorted by lower-cased title (stable).
std::vector<WindowEntry> attachable_windows();

shell::Answer cmd_list_windows(const CommandContext&, const Args&);
shell::Answer cmd_attach_window(const CommandContext&, const Args&);
shell::Answer cmd_detach_window(const CommandContext&, const Args&);
shell::Answer cmd_attach_status(const CommandContext&, const Args&);
shell::Answer cmd_focus_attached(const CommandContext&, const Args&);
shell::Answer cmd_window_at_point(const CommandContext&, const Args&);

}  // namespace tessivane
