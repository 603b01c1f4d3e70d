/*
 * Keeps registered shortcuts in memory and delivers simulated presses and releases to the handler
 * the program set. Accelerator text is parsed first, so lookups compare parsed shortcuts rather
 * than spellings. A combination reaches the handler only while it is registered and not marked
 * lost. Suspension is a separate count that holds back typed keys in typed_key_taken, but not
 * press_shortcut or release_shortcut.
 */
#include "platform/fake/fake_keys.hpp"

#include <algorithm>
#include <mutex>

namespace tessivane::platform::fake {
namespace {

std::recursive_mutex g_mutex;

// Text that does not parse becomes a default Shortcut instead of an error, and the callers then
// act on that value.
Shortcut parsed(const std::string& accelerator) {
  auto p = parse_shortcut(accelerator);
  return std::holds_alternative<Shortcut>(p) ? std::get<Shortcut>(p) : Shortcut{};
}

bool deliver(const std::string& accelerator, KeyState state) {
  auto s = parse_shortcut(accelerator);
  if (!std::holds_alternative<Shortcut>(s)) return false;
  ShortcutHandler handler;
  {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    auto& r = keys().registered;
    if (std::find(r.begin(), r.end(), std::get<Shortcut>(s)) == r.end()) return false;
    if (keys().lost.count(std::get<Shortcut>(s))) return false;
    // Copied so the call below runs without this lock: other threads can get in meanwhile, and a
    // handler that sets a new one does not destroy the function being run.
    handler = keys().handler;
  }
  if (handler) handler(std::get<Shortcut>(s), state);
  // With no handler set, the key still counts as delivered.
  return true;
}

}  // namespace

Keys& keys() {
  static Keys k;
  return k;
}

// Both handlers stay set, so a program that installed them once goes on receiving after a reset.
void reset_keys() {
  std::lock_guard<std::recursive_mutex> g(g_mutex);
  keys().taken.clear();
  keys().registered.clear();
  keys().log.clear();
  keys().lost.clear();
  keys().suspended = 0;
}

void take_shortcut(const std::string& accelerator) {
  std::lock_guard<std::recursive_mutex> g(g_mutex);
  keys().taken.insert(parsed(accelerator));
}

bool press_shortcut(const std::string& accelerator) { return deliver(accelerator, KeyState::Pressed); }
bool release_shortcut(const std::string& accelerator) { return deliver(accelerator, KeyState::Released); }

void lose_shortcut(const std::string& accelerator, const std::string& why) {
  LostShortcutHandler handler;
  Shortcut s = parsed(accelerator);
  {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    // The shortcut stays in `registered`; the entry in `lost` alone stops delivery, until it is
    // unregistered or the keys are reset.
    keys().lost[s] = why;
    handler = keys().lost_handler;
  }
  if (handler) handler(s, why);
}

bool typed_key_taken(const std::string& accelerator) {
  {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    // Checked in a scope of its own, so the lock is gone before press_shortcut runs the handler.
    if (keys().suspended > 0) return false;
  }
  // The press alone decides the answer. The release's result is ignored, since the handler may
  // have unregistered the shortcut during the press.
  if (!press_shortcut(accelerator)) return false;
  (void)release_shortcut(accelerator);
  return true;
}

}  // namespace tessivane::platform::fake

namespace tessivane::platform {

void set_shortcut_handler(ShortcutHandler handler) {
  std::lock_guard<std::recursive_mutex> g(fake::g_mutex);
  fake::keys().handler = std::move(handler);
}

void set_lost_shortcut_handler(LostShortcutHandler handler) {
  std::lock_guard<std::recursive_mutex> g(fake::g_mutex);
  fake::keys().lost_handler = std::move(handler);
}

std::optional<std::string> shortcut_lost(const std::string& accelerator) {
  std::lock_guard<std::recursive_mutex> g(fake::g_mutex);
  auto p = parse_shortcut(accelerator);
  if (!std::holds_alternative<Shortcut>(p)) return std::nullopt;
  auto it = fake::keys().lost.find(std::get<Shortcut>(p));
  if (it == fake::keys().lost.end()) return std::nullopt;
  return it->second;
}

void suspend_shortcuts(bool on) {
  std::lock_guard<std::recursive_mutex> g(fake::g_mutex);
  auto& k = fake::keys();
  k.log.push_back(on ? "suspend" : "resume");
  // Suspensions nest: after two of them, one resume leaves the count at 1 and keys are still held
  // back. A resume too many is logged but leaves it at 0.
  if (on) ++k.suspended;
  else if (k.suspended > 0) --k.suspended;
}

std::optional<std::string> register_shortcut(const std::string& accelerator) {
  std::lock_guard<std::recursive_mutex> g(fake::g_mutex);
  auto& k = fake::keys();
  // Logged before anything is checked, so refused attempts show up too.
  k.log.push_back("register:" + accelerator);
  auto p = parse_shortcut(accelerator);
  if (auto* e = std::get_if<std::string>(&p)) return *e;
  const Shortcut& s = std::get<Shortcut>(p);
  if (std::find(k.registered.begin(), k.registered.end(), s) != k.registered.end())
    return std::string("the combination is already registered");
  if (k.taken.count(s)) return std::string("another program has grabbed this combination");
  k.registered.push_back(s);
  return std::nullopt;
}

std::optional<std::string> unregister_shortcut(const std::string& accelerator) {
  std::lock_guard<std::recursive_mutex> g(fake::g_mutex);
  auto& k = fake::keys();
  k.log.push_back("unregister:" + accelerator);
  auto p = parse_shortcut(accelerator);
  if (auto* e = std::get_if<std::string>(&p)) return *e;
  auto it = std::find(k.registered.begin(), k.registered.end(), std::get<Shortcut>(p));
  if (it == k.registered.end()) return std::string("the combination is not registered");
  // Must come before the erase below, which invalidates `it`. With the lost entry gone,
  // registering the combination again makes it deliver again.
  k.lost.erase(*it);
  k.registered.erase(it);
  return std::nullopt;
}

}  // namespace tessivane::platform
