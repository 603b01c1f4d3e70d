/*
 * Writes variables into the process environment and keeps a list of their names, guarded by a
 * mutex and handed out as a copy.
 */
#include "platform/x11/own_environment.hpp"

#include <cstdlib>
#include <mutex>

namespace tessivane::platform::x11 {
namespace {
std::mutex g_lock;
std::vector<std::string> g_own;
}

void set_own_variable(const char* name, const char* value) {
  ::setenv(name, value, 1);
  std::lock_guard<std::mutex> hold(g_lock);
  // A name set twice is listed once; setenv has already stored the newer value.
  for (const auto& n : g_own)
    if (n == name) return;
  g_own.emplace_back(name);
}

void set_own_default(const char* name, const char* value) {
  if (std::getenv(name)) return;
  set_own_variable(name, value);
}

std::vector<std::string> own_variables() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_own;
}

}  // namespace tessivane::platform::x11
