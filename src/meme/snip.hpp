// The meme snip: the attached game window, or in free mode the whole monitor
// the puck is on, photographed and laid full size under the "snip" window,
// where the player drags the rectangle to keep.
#pragma once
#include <optional>
#include <string>
#include <variant>

#include "core/command.hpp"
#include "platform/platform.hpp"

namespace tessivane {

// The part of the desktop a snip photographs, physical pixels: the attached
// window's rectangle, or the puck's monitor in free mode.
std::variant<platform::Rect, std::string> snip_rect();

// Starts a snip, or closes the open one (the capture key and the Meme tab's
// button toggle). A start while another is running does nothing. Nothing, or
// the error for the user. Runs on the ordered worker (the copy and the PNG
// work take tens of milliseconds); what it does to the windows and the
// pages runs on the loop, in order.
std::optional<std::string> begin_meme_snip();
// Hands a start to the ordered worker without waiting (the capture key's
// press, on the loop); its error is dropped.
std::optional<std::string> queue_meme_snip();
// Closes the overlay: flags cleared, the frame dropped, "qvx:snip-cancel" and
// the window hidden. Never fails.
void cancel_meme_snip();

shell::Answer cmd_start_meme_snip(const CommandContext&, const Args&);
shell::Answer cmd_take_snip_frame(const CommandContext&, const Args&);
shell::Answer cmd_end_meme_snip(const CommandContext&, const Args&);

}  // namespace tessivane
