// Text delivery: puts a line of text into another program's window (the
// game's chat line) by focusing it and typing or pasting, with the optional
// open-chat key, channel prefix and send key around it.
//
// Window focus and titles are the platform's own (platform::focus_window,
// platform::window_title); the last foreign window in front is remembered by
// remember_foreground() of core/foreground.hpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/foreground.hpp"
#include "core/state.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace tessivane {

// Waits between the steps of a delivery, so the game can follow. Tests hand
// in one that only records.
using DeliveryPause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds ms);

// The window under the mouse cursor as the delivery target: its top-level
// window, remembered in `LastForeign`, with its title. When the cursor is
// over one of the program's own frames, the foreground window is remembered
// instead and whatever `LastForeign` then holds comes back (nothing when it
// is empty or unreadable). Nothing when the cursor or the window under it
// cannot be had. Safe on any thread; takes `LastForeign` only for a moment.
std::optional<WindowEntry> pick_target_under_cursor();

// An open or send key: nothing, or one key with or without Ctrl held.
struct KeySpec {
  std::uint32_t key = 0;  // 0: no key; else 'A'..'Z' or platform::kKeyEnter
  bool ctrl = false;
};
// Trimmed and lower-cased first. "", "none" and anything the key language
// does not know name no key (which is not an error).
KeySpec parse_key_spec(std::string_view spec);

// Presses the key that the text names; nothing, or "the keystroke was blocked".
std::optional<std::string> press_key_spec(std::string_view spec);
// Types the text key by key, pausing after each UTF-16 unit's worth of it;
// line breaks become blanks. Nothing, or "the keystrokes were blocked".
std::optional<std::string> type_unicode(std::string_view text, std::chrono::milliseconds each,
                                        const DeliveryPause& pause);
// Ctrl+V to the window with the focus; nothing, or "the paste keystroke was
// blocked".
std::optional<std::string> send_ctrl_v();
// Puts the text on the clipboard; nothing, or one of the four clipboard
// messages.
std::optional<std::string> set_clipboard_text(const std::string& text);

// One delivery as a page asks for it; absent optionals are "not given".
struct DeliveryRequest {
  std::string text;
  std::optional<std::string> mode;
  std::optional<std::string> send_key;
  std::optional<std::string> open_key;
  std::optional<std::string> prefix;
};
// The whole sequence: "typed" or "pasted", or the error text for the user.
// Returns only after every key and pause. Holds no lock across a pause, a
// key or a clipboard call.
shell::Answer deliver_text(const DeliveryRequest& request, const DeliveryPause& pause = sleep_pause);

shell::Answer cmd_deliver_text(const CommandContext&, const Args&);
shell::Answer cmd_put_clipboard(const CommandContext&, const Args&);

}  // namespace tessivane
