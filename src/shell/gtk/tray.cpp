// The tray icon. Without a tray host the program runs without one.
#include "shell/gtk/internal.hpp"

namespace tessivane::shell {

bool tray_create(const std::string&, const std::string&, const std::vector<TrayItem>&) { return false; }
bool tray_exists(const std::string&) { return false; }
void tray_set_tooltip(const std::string&, const std::string&) {}

}  // namespace tessivane::shell
