// The tray icon's creation, its handlers and the tooltip command.
#pragma once
#include <string>

#include "core/command.hpp"
#include "shell/shell.hpp"

namespace tessivane {

inline constexpr const char* kTrayId = "qvx-tray";

// Creates the tray icon with its menu. A desktop that cannot show one leaves
// the program without a tray, silently.
void create_tray();

// A menu item was chosen: "qvx_show" brings the overlays back, "qvx_quit"
// ends the program with code 0; any other id does nothing.
void on_tray_menu(const std::string& id);

// The left button was released over the icon (the shell reports nothing
// else): the overlays come back.
void on_tray_icon();

// Sets the tray icon's tooltip to the text exactly as given; null, whether or
// not there is a tray icon.
shell::Answer cmd_set_tray_tip(const CommandContext&, const Args&);

}  // namespace tessivane
