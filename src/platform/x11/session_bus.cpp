#include "platform/x11/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/x11/own_environment.hpp"

namespace tessivane::platform::x11 {

void keep_off_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return;
  // The well-known socket of a per-user bus counts as a bus.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && *runtime == '/' && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    return;
  // Not a transport GLib or libdbus knows: every connection fails at once,
  // and with an address set neither library starts a bus of its own.
  set_own_variable("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  // The accessibility bridge finds its bus through the session bus.
  set_own_default("NO_AT_BRIDGE", "1");
}

}  // namespace tessivane::platform::x11
