/*
 * Looks up the name in a page's request in one constant table and starts the function listed
 * there. An entry holds the name, the arguments with their types, where the function runs and the
 * function itself; run_command() gets the whole entry together with the request. The order of an
 * entry's arguments is a contract with a function that reads them by position, as
 * cmd_deliver_meme_image does with data, w and h at 0, 1 and 2. The table does not change once it
 * is built, so lookups need no lock.
 */
#include "main/dispatch.hpp"

#include "core/drag.hpp"
#include "core/locks.hpp"
#include "core/links.hpp"
#include "core/pagelog.hpp"
#include "core/tray.hpp"
#include "core/windows.hpp"
#include "hotkeys/delivery.hpp"
#include "hotkeys/hotkeys.hpp"
#include "main/app.hpp"
#include "meme/meme.hpp"
#include "meme/snip.hpp"
#include "panel/update.hpp"
#include "reading/attach.hpp"
#include "reading/box.hpp"
#include "reading/capture.hpp"
#include "reading/flyout.hpp"
#include "signin/vantil.hpp"
#include "talk/microphone.hpp"

namespace tessivane {
namespace {

using A = ArgType;

// Every command the pages may call, with its arguments in decoding order.
// A null function marks a command whose subsystem is not in this build yet.
const std::vector<CommandDef> kTable = {
    {"log_js", {{"level", A::String}, {"window", A::String}, {"msg", A::String}}, Runs::EventLoop, cmd_log_js},
    {"set_tray_tip", {{"text", A::String}}, Runs::EventLoop, cmd_set_tray_tip},
    {"quit_app", {}, Runs::EventLoop, cmd_quit_app},
    {"open_url", {{"url", A::String}}, Runs::EventLoop, cmd_open_url},
    {"toggle_hide_all", {}, Runs::EventLoop, cmd_toggle_hide_all},
    {"begin_manual_drag", {{"label", A::String}}, Runs::EventLoop, cmd_begin_manual_drag},
    {"set_window_lock", {{"label", A::String}, {"locked", A::Bool}, {"live", A::OptLiveRects}}, Runs::EventLoop,
     cmd_set_window_lock},
    {"locked_windows", {}, Runs::EventLoop, cmd_locked_windows},
    {"toggle_all_locks", {}, Runs::EventLoop, cmd_toggle_all_locks},
    {"open_vantil_gate", {{"register", A::Bool}, {"rt", A::OptString}, {"lang", A::OptString}}, Runs::Task, cmd_open_vantil_gate},
    {"close_vantil_gate", {}, Runs::EventLoop, cmd_close_vantil_gate},
    // The copy, signature and PNG would hold every window still for
    // milliseconds; the worker's own X connection does them.
    {"capture_box", {{"force", A::OptBool}}, Runs::InOrder, cmd_capture_box},
    {"capture_box_to_file", {}, Runs::InOrder, cmd_capture_box_to_file},
    {"list_windows", {}, Runs::EventLoop, cmd_list_windows},
    {"attach_status", {}, Runs::EventLoop, cmd_attach_status},
    {"attach_window", {{"hwnd", A::Handle}, {"title", A::OptString}}, Runs::EventLoop, cmd_attach_window},
    {"detach_window", {}, Runs::EventLoop, cmd_detach_window},
    {"focus_attached", {}, Runs::EventLoop, cmd_focus_attached},
    {"window_at_point", {{"x", A::I32}, {"y", A::I32}}, Runs::EventLoop, cmd_window_at_point},
    {"show_box", {}, Runs::EventLoop, cmd_show_box},
    {"set_auto_read", {{"enabled", A::Bool}, {"intervalSecs", A::OptU64}}, Runs::EventLoop, cmd_set_auto_read},
    {"is_dragging", {}, Runs::EventLoop, cmd_is_dragging},
    {"place_flyout", {{"prefer", A::OptString}}, Runs::EventLoop, cmd_place_flyout},
    {"show_flyout", {{"show", A::Bool}}, Runs::EventLoop, cmd_show_flyout},
    {"arm_confirm", {{"on", A::Bool}}, Runs::EventLoop, cmd_arm_confirm},
    {"set_hotkey", {{"accelerator", A::String}}, Runs::EventLoop, cmd_set_hotkey},
    {"get_hotkey", {}, Runs::EventLoop, cmd_get_hotkey},
    {"set_hide_hotkey", {{"accelerator", A::String}}, Runs::EventLoop, cmd_set_hide_hotkey},
    {"get_hide_hotkey", {}, Runs::EventLoop, cmd_get_hide_hotkey},
    {"set_translate_hotkey", {{"accelerator", A::String}}, Runs::EventLoop, cmd_set_translate_hotkey},
    {"get_translate_hotkey", {}, Runs::EventLoop, cmd_get_translate_hotkey},
    {"set_snip_hotkey", {{"accelerator", A::String}}, Runs::EventLoop, cmd_set_snip_hotkey},
    {"get_snip_hotkey", {}, Runs::EventLoop, cmd_get_snip_hotkey},
    {"deliver_text",
     {{"text", A::String},
      {"mode", A::OptString},
      {"sendKey", A::OptString},
      {"openKey", A::OptString},
      {"prefix", A::OptString}},
     Runs::EventLoop,
     cmd_deliver_text},
    {"put_clipboard", {{"text", A::String}}, Runs::EventLoop, cmd_put_clipboard},
    {"list_microphones", {}, Runs::EventLoop, talk::cmd_list_microphones},
    {"start_recording", {{"deviceName", A::OptString}}, Runs::EventLoop, talk::cmd_start_recording},
    {"stop_recording", {}, Runs::EventLoop, talk::cmd_stop_recording},
    {"cancel_recording", {}, Runs::EventLoop, talk::cmd_cancel_recording},
    {"start_meme_snip", {}, Runs::InOrder, cmd_start_meme_snip},
    {"take_snip_frame", {}, Runs::InOrder, cmd_take_snip_frame},
    {"end_meme_snip", {}, Runs::InOrder, cmd_end_meme_snip},
    {"deliver_meme_image", {{"data", A::String}, {"w", A::U32}, {"h", A::U32}}, Runs::EventLoop, cmd_deliver_meme_image},
    {"save_meme", {{"dataUrl", A::String}}, Runs::EventLoop, cmd_save_meme},
    {"update_check", {{"install", A::Bool}}, Runs::Task, cmd_update_check},
};

}  // namespace

// Hands out the table itself, not a copy, with entries whose function is null included; a caller
// that wants only callable commands has to test fn as find_command() does. The table is filled
// during static initialisation, so another source file's static initialisers cannot count on it.
const std::vector<CommandDef>& command_table() { return kTable; }

// Compares whole names, case included: "get_hotkey" finds its entry, "get_hot" and "Get_Hotkey"
// find none. If two entries shared a name, the first callable one would win. The pointer stays
// valid while the program runs, because the const vector never moves its elements.
const CommandDef* find_command(std::string_view name) {
  // An entry with a null function is passed over like an unknown name, so a caller never receives
  // a definition with nothing to call.
  for (const auto& c : kTable)
    if (c.fn && name == c.name) return &c;
  return nullptr;
}

// The result tells only whether the name was found, not whether the command succeeded; an outcome
// travels through the request instead.
bool dispatch_command(shell::CommandRequest& request) {
  const CommandDef* def = find_command(request.name);
  // The request is left untouched here, so answering an unknown name falls to the caller.
  if (!def) return false;
  // The definition lives in the table and not on this stack frame, so it outlasts this call even
  // when the command finishes later.
  run_command(*def, request);
  return true;
}

}  // namespace tessivane
