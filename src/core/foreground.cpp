/*
 * Records the top-level window behind the current foreground window in shared state; with no
 * window, or one of the program's own, the earlier value stays.
 */
#include "core/foreground.hpp"

#include <cstdio>

#include "core/state.hpp"
#include "core/windows.hpp"
#include "platform/platform.hpp"

namespace tessivane {

void remember_foreground() { remember_foreground(platform::foreground_window()); }

void remember_foreground(platform::NativeHandle fg) {
  if (fg == 0 || is_own_window(fg)) return;
  platform::NativeHandle root = platform::root_of(fg);
  // If no root is found the window itself is stored, so zero never replaces the remembered handle.
  if (root == 0) root = fg;
  auto last = hold(state().last_foreign);
  if (!last) return;
#ifdef TESSIVANE_TEST_HOOKS
  // Test builds only: the desktop tests watch which window is remembered.
  if (*last != root) {
    std::printf("[qvx-test-foreground] %lld\n", static_cast<long long>(root));
    std::fflush(stdout);
  }
#endif
  *last = root;
}

}  // namespace tessivane
