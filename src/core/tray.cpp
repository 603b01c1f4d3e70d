/*
 * Builds the tray icon and acts on its clicks; the item ids given to the shell in create_tray must
 * match those on_tray_menu compares.
 */
#include "core/tray.hpp"

#include "core/windows.hpp"

namespace tessivane {

void create_tray() {
  shell::tray_create(kTrayId, "Tessivane\u2122",
                     {{"qvx_show", "Show Tessivane\u2122"}, {"qvx_quit", "Quit Tessivane\u2122"}});
}

void on_tray_menu(const std::string& id) {
  if (id == "qvx_show") show_overlays();
  else if (id == "qvx_quit") shell::exit_app(0);
}

void on_tray_icon() { show_overlays(); }

shell::Answer cmd_set_tray_tip(const CommandContext&, const Args& args) {
  // Without an icon the text is dropped, not kept.
  if (shell::tray_exists(kTrayId)) shell::tray_set_tooltip(kTrayId, args.str(0));
  return shell::answer_null();
}

}  // namespace tessivane
