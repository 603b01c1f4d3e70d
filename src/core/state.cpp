#include "core/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tessivane {

std::atomic<bool> TOPMOST_SUSPENDED{false};
std::atomic<bool> DRAGGING{false};
std::atomic<std::uint32_t> WATCH_TICK{0};
std::atomic<platform::NativeHandle> LAST_FOREGROUND{0};

namespace {
// Never freed: threads that outlive main's return may still read records.
// Tests replace the records between cases; the earlier sets stay reachable
// here, since a thread a case started may still hold a reference.
AppState* g_state = nullptr;
std::vector<AppState*>& earlier_states() {
  static auto* all = new std::vector<AppState*>();
  return *all;
}
}  // namespace

void create_state() {
  if (g_state) earlier_states().push_back(g_state);
  g_state = new AppState();
}

AppState& state() {
  if (!g_state) {
    std::fprintf(stderr, "state() called before manage() for tessivane::AppState\n");
    std::abort();
  }
  return *g_state;
}

}  // namespace tessivane
