#include "core/windows.hpp"

#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace tessivane {

void drop_maximize_box(const std::string& label) {
  if (auto h = shell::native_handle(label); h && *h) platform::drop_maximize(*h);
}

}  // namespace tessivane
