#include "platform/fake/fake_platform.hpp"

namespace tessivane::platform {
namespace fake {

Desktop& desktop() {
  static Desktop d;
  return d;
}

void reset() {
  auto& d = desktop();
  std::lock_guard<std::recursive_mutex> g(d.mutex);
  Monitor m;
  m.name = "fake-0";
  m.width = 1920;
  m.height = 1080;
  m.primary = true;
  d.monitors = {m};
  d.windows.clear();
  d.pointer_script.clear();
  d.pointer_next = 0;
  d.foreground = 0;
  d.raised.clear();
}

}  // namespace fake

using fake::desktop;

std::vector<Monitor> monitors() {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  return desktop().monitors;
}

NativeHandle root_of(NativeHandle window) {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  auto& ws = desktop().windows;
  for (int guard = 0; guard < 64; ++guard) {
    auto it = ws.find(window);
    if (it == ws.end()) return 0;
    if (it->second.parent == 0) return window;
    window = it->second.parent;
  }
  return 0;
}

NativeHandle foreground_window() {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  return desktop().foreground;
}

bool window_exists(NativeHandle window) {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  return desktop().windows.count(window) != 0;
}

namespace {
template <class F>
void with_window(NativeHandle h, F&& f) {
  std::lock_guard<std::recursive_mutex> g(desktop().mutex);
  auto it = desktop().windows.find(h);
  if (it != desktop().windows.end()) f(it->second);
}
}  // namespace

void raise_window(NativeHandle window) {
  with_window(window, [window](fake::FakeWindow& w) {
    ++w.raises;
    desktop().raised.push_back(window);
  });
}
void set_keep_above(NativeHandle window, bool on) {
  with_window(window, [on](fake::FakeWindow& w) { w.keep_above = on; });
}
void pin_above(NativeHandle window) {
  with_window(window, [window](fake::FakeWindow& w) {
    w.keep_above = true;
    ++w.raises;
    desktop().raised.push_back(window);
  });
}
void drop_maximize(NativeHandle window) {
  with_window(window, [](fake::FakeWindow& w) { w.maximize_allowed = false; });
}
void move_window(NativeHandle window, std::int32_t x, std::int32_t y) {
  with_window(window, [x, y](fake::FakeWindow& w) { w.rect.x = x, w.rect.y = y; });
}
void resize_window(NativeHandle window, std::uint32_t wd, std::uint32_t ht) {
  with_window(window, [wd, ht](fake::FakeWindow& w) {
    w.rect.w = static_cast<std::int32_t>(wd), w.rect.h = static_cast<std::int32_t>(ht);
  });
}
std::optional<Rect> window_rect(NativeHandle window) {
  std::optional<Rect> out;
  with_window(window, [&](fake::FakeWindow& w) { out = w.rect; });
  return out;
}

std::optional<Pointer> pointer() {
  auto& d = desktop();
  std::lock_guard<std::recursive_mutex> g(d.mutex);
  if (d.pointer_script.empty()) return Pointer{};
  size_t i = d.pointer_next < d.pointer_script.size() ? d.pointer_next++ : d.pointer_script.size() - 1;
  return d.pointer_script[i];
}

}  // namespace tessivane::platform
