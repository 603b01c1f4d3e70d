// Opening links through GIO's default handler for the address's scheme: the
// address goes to the handler as one argument, never through a shell.
#include <gio/gio.h>

#include <string>

#include "platform/platform.hpp"
#include "platform/x11/own_environment.hpp"

namespace tessivane::platform {

std::optional<std::string> open_in_default_browser(const std::string& uri) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  if (!scheme) return std::string("that address is malformed");
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme);
  g_free(scheme);
  if (!handler) return std::string("no browser is associated with web links on this machine");
  g_object_unref(handler);

  // The browser gets the session as it was: not the program's refusing bus
  // address, nor the settings it made for its own web engine (one renderer
  // thread would slow a browser drawn in software).
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : x11::own_variables()) g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  g_object_unref(context);
  if (launched) return std::nullopt;
  std::string text;
  if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_SUPPORTED)
    text = "no browser is associated with web links on this machine";
  else
    text = "the desktop refused to open the link (code " + std::to_string(error ? error->code : 0) + ")";
  if (error) g_error_free(error);
  return text;
}

}  // namespace tessivane::platform
