// Pins the windows given by their ids (decimal or 0x hex), in that order, from
// a worker thread with the thread's own display connection, as the watcher
// pins the frames. A window that does not exist is skipped; the probe still
// ends with 0.
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<tessivane::platform::NativeHandle> windows;
  for (int i = 1; i < argc; ++i)
    windows.push_back(static_cast<tessivane::platform::NativeHandle>(std::strtoll(argv[i], nullptr, 0)));
  std::thread worker([&windows] {
    if (windows.size() == 1) tessivane::platform::pin_above(windows[0]);
    else tessivane::platform::pin_above_in_order(windows);
  });
  worker.join();
  return 0;
}
