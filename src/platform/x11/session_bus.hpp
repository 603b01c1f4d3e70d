// A session without a bus is not given one. GLib starts a bus on demand
// (dbus-launch, with a daemon that outlives the program) when a D-Bus client
// finds no address; GTK's settings and portal probes, the accessibility
// bridge and WebKit are such clients. Before GTK starts, a session with no
// bus gets an address that refuses at once, and no accessibility bridge.
#pragma once

namespace tessivane::platform::x11 {

// Called once, before GTK is initialised and before any thread starts.
void keep_off_session_bus();

}  // namespace tessivane::platform::x11
