// The fake desktop's global shortcut service: tests hold combinations for
// "another program", look at what the core registered and simulate presses
// and releases.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tessivane::platform::fake {

struct Keys {
  std::set<Shortcut> taken;         // held by another program: registering fails
  std::vector<Shortcut> registered;  // ours, in registration order
  // "register:<text>", "unregister:<text>" for every call, as the caller wrote it.
  std::vector<std::string> log;
  ShortcutHandler handler;
};

Keys& keys();
// No combination registered or taken and an empty log; the handler stays.
void reset_keys();
// Another program grabs the combination (the text must parse).
void take_shortcut(const std::string& accelerator);

// The user presses / lets go of a combination. The handler hears it (on the
// caller's thread, as the service's thread would) only when the combination
// is registered; whether it was.
bool press_shortcut(const std::string& accelerator);
bool release_shortcut(const std::string& accelerator);

}  // namespace tessivane::platform::fake
