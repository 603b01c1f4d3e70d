#include "platform/x11/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace tessivane::platform::x11 {
namespace {
bool g_kept_off = false;
}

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
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // The accessibility bridge finds its bus through the session bus.
  ::setenv("NO_AT_BRIDGE", "1", 0);
  g_kept_off = true;
}

bool session_bus_kept_off() { return g_kept_off; }

}  // namespace tessivane::platform::x11
