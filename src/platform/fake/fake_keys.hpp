// The fake desktop's global shortcut service: tests hold combinations for
// "another program", look at what the core registered and simulate presses
// and releases.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tessivane::platform::fake {

struct Keys {
  std::set<Shortcut> taken;         // held by another program: registering fails
  std::vector<Shortcut> registered;  // ours, in registration order
  std::map<Shortcut, std::string> lost;  // registered, but not grabbed again after a key-map change
  int suspended = 0;                 // nested suspend_shortcuts(true) calls
  // "register:<text>", "unregister:<text>" for every call, as the caller
  // wrote it; "suspend" and "resume".
  std::vector<std::string> log;
  ShortcutHandler handler;
  LostShortcutHandler lost_handler;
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

// A key-map change after which the registered combination cannot be grabbed
// again: it stays registered, fires no more, and the lost handler hears why.
void lose_shortcut(const std::string& accelerator, const std::string& why);

// A synthetic key that types the accelerator's key without modifiers, as
// the real desktop sees it: a registered combination of ours that is not
// suspended takes it (the handler hears a press and a release) and the
// focused window gets nothing. Whether it was taken.
bool typed_key_taken(const std::string& accelerator);

}  // namespace tessivane::platform::fake
