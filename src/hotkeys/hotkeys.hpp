// The program's global keys: the talk key (hold to speak), the hide-all,
// translate-now and meme-capture keys, and Enter and Escape borrowed as
// confirm keys while a spoken sentence waits for a yes. Every press and
// release of any of them reaches handle_global_shortcut().
#pragma once
#include <optional>
#include <string>

#include "core/command.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace tessivane {

// The four bindable keys.
enum class HotkeySlot { Talk, Hide, Translate, Snip };

// The combinations the player may not take for the hide, translate and meme
// keys, with the reason shown.
struct ReservedShortcut {
  const char* accelerator;
  const char* reason;
};
extern const ReservedShortcut RESERVED_SHORTCUTS[6];

// The reason of the first reserved combination equal to the text's, or
// nothing (also for a text that does not parse).
std::optional<std::string> reserved_shortcut_reason(const std::string& accelerator);

// Turns a key of ours into a page event or a core action. Runs on the event
// loop; never fails (every error inside is dropped).
void handle_global_shortcut(const platform::Shortcut& shortcut, platform::KeyState state);

// What the meme key starts: the snip, which is another subsystem's and is
// handed in by the start-up wiring. Nothing, or the error for the user.
// Without one the key does nothing.
using SnipStarter = std::optional<std::string> (*)();
void set_snip_starter(SnipStarter start);

// Start-up: the shortcut service's one handler, which hands every press and
// release to the event loop in the order they happened.
void install_shortcut_handler();

// Start-up: registers the key's default and stores it in the key's record; a
// refusal leaves the record empty and is written to stderr.
void bind_default_hotkey(HotkeySlot slot);

shell::Answer cmd_arm_confirm(const CommandContext&, const Args&);
shell::Answer cmd_set_hotkey(const CommandContext&, const Args&);
shell::Answer cmd_get_hotkey(const CommandContext&, const Args&);
shell::Answer cmd_set_hide_hotkey(const CommandContext&, const Args&);
shell::Answer cmd_get_hide_hotkey(const CommandContext&, const Args&);
shell::Answer cmd_set_translate_hotkey(const CommandContext&, const Args&);
shell::Answer cmd_get_translate_hotkey(const CommandContext&, const Args&);
shell::Answer cmd_set_snip_hotkey(const CommandContext&, const Args&);
shell::Answer cmd_get_snip_hotkey(const CommandContext&, const Args&);

}  // namespace tessivane
