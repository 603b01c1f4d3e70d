// Pins the window given by its id (decimal or 0x hex) from a worker thread
// with the thread's own display connection, as the watcher pins the frames.
// A window that does not exist is skipped; the probe still ends with 0.
#include <cstdlib>
#include <thread>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const auto window = static_cast<tessivane::platform::NativeHandle>(std::strtoll(argv[1], nullptr, 0));
  std::thread worker([window] { tessivane::platform::pin_above(window); });
  worker.join();
  return 0;
}
