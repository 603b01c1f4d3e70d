#include "core/state.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessivane {

std::atomic<bool> TOPMOST_SUSPENDED{false};
std::atomic<bool> DRAGGING{false};
std::atomic<std::uint32_t> WATCH_TICK{0};
std::atomic<platform::NativeHandle> LAST_FOREGROUND{0};

namespace {
// Never freed: threads that outlive main's return may still read records.
AppState* g_state = nullptr;
}

void create_state() { g_state = new AppState(); }

AppState& state() {
  if (!g_state) {
    std::fprintf(stderr, "state() called before manage() for tessivane::AppState\n");
    std::abort();
  }
  return *g_state;
}

}  // namespace tessivane
