#include "hotkeys/delivery.hpp"

#include <cstdio>
#include <thread>

#include "core/windows.hpp"

namespace tessivane {

void sleep_pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

std::optional<WindowEntry> pick_target_under_cursor() {
  auto cursor = platform::pointer();
  if (!cursor) return std::nullopt;
  platform::NativeHandle under = platform::window_at(cursor->x, cursor->y);
  if (under == 0) return std::nullopt;
  platform::NativeHandle root = platform::root_of(under);
  if (root == 0) root = under;

  if (is_own_window(root)) {
    // The player pressed talk over one of our frames: the game is whatever
    // was in front before, so fall back on what has been remembered.
    remember_foreground();
    platform::NativeHandle last = 0;
    {
      auto h = hold(state().last_foreign);
      if (!h || !*h) return std::nullopt;
      last = **h;
    }
    return WindowEntry{last, platform::window_title(last)};
  }

  std::string title = platform::window_title(root);
  {
    auto h = hold(state().last_foreign);
    if (h) *h = root;
  }
  std::fprintf(stderr, "[talk] freemode target hwnd=%lld title=%s\n", static_cast<long long>(root), title.c_str());
  return WindowEntry{root, title};
}

}  // namespace tessivane
