/*
 * Stands in for opening an address: under a mutex, each request either returns the scripted
 * refusal, recording nothing, or is appended to the opened list.
 */
#include "platform/fake/fake_browser.hpp"

#include <mutex>

#include "platform/platform.hpp"

namespace tessivane::platform {
namespace {
std::mutex g_mutex;
}

fake::Browser& fake::browser() {
  static Browser b;
  return b;
}

std::optional<std::string> open_in_default_browser(const std::string& uri) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto& b = fake::browser();
  if (b.refusal) return b.refusal;
  b.opened.push_back(uri);
  return std::nullopt;
}

}  // namespace tessivane::platform
