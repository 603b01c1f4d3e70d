// Box capture timings on the running X server ($DISPLAY; run it under Xvfb):
// median of N runs for the memcpy of one frame (the floor: the pixels must be
// moved at least once), the screen copy alone, capture_box when nothing
// changed (copy + signature + compare) and when the image is returned (copy +
// signature + PNG + Base64), each with its ratio to the floor. Then 10,000
// captures, with resident memory and our shared-memory segments before and
// after.
//   bench_capture [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/png.hpp"
#include "core/state.hpp"
#include "reading/capture.hpp"
#include "shell/fake/fake_shell.hpp"

// After our headers: Xlib defines macros (Bool, Status) that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tessivane;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  t.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int our_segments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key, id, perms, size, cpid;
    f >> key >> id >> perms >> size >> cpid;
    n += std::atol(cpid.c_str()) == ::getpid();
  }
  return n;
}

// A chat-like scene on its own connection: dark rows with lines of text.
Window paint_scene(Display* d) {
  int s = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, DisplayWidth(d, s), DisplayHeight(d, s), 0, 0, 0x182028);
  XSetWindowAttributes a;
  a.override_redirect = True;
  XChangeWindowAttributes(d, w, CWOverrideRedirect, &a);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  for (int y = 0, i = 0; y < DisplayHeight(d, s); y += 18, ++i) {
    XSetForeground(d, gc, (i % 3 == 0) ? 0xe8bd4f : 0xe8e0d0);
    std::string text = "[Guild] Player" + std::to_string(i) +
                       ": raid the tower at nine, bring potions and wards, meet at the north gate " +
                       std::to_string(i * 7919);
    for (int x = 4; x < DisplayWidth(d, s); x += 640) XDrawString(d, w, gc, x, y + 14, text.c_str(), (int)text.size());
  }
  XSync(d, False);
  return w;
}

void run_size(const char* name, std::int32_t ox, std::int32_t oy, std::int32_t ow, std::int32_t oh, int runs) {
  auto& box = shell::fake::shell().frames.at("box");
  box.rect = {ox, oy, ow, oh};
  box.scale = 1.0;
  auto rr = std::get<platform::Rect>(reading_rect());
  std::vector<std::uint8_t> src(static_cast<size_t>(rr.w) * rr.h * 4, 7), dst(src.size());
  const double floor = median_ms(runs, [&] {
    std::memcpy(dst.data(), src.data(), src.size());
    asm volatile("" : : "r"(dst.data()) : "memory");
  });
  const double copy = median_ms(runs, [&] { (void)platform::capture_screen_rect(rr.x, rr.y, rr.w, rr.h); });
  platform::RgbaFrame kept;
  const double copy_kept = median_ms(runs, [&] { (void)platform::capture_screen_rect_into(kept, rr.x, rr.y, rr.w, rr.h); });
  (void)capture_box(true);
  bool all_unchanged = true;
  const double unchanged = median_ms(runs, [&] { all_unchanged &= !std::get<CaptureResult>(capture_box(false)).changed; });
  size_t url = 0;
  const double changed = median_ms(runs, [&] { url = std::get<CaptureResult>(capture_box(true)).image->size(); });
  auto frame = std::get<platform::RgbaFrame>(platform::capture_screen_rect(rr.x, rr.y, rr.w, rr.h));
  const double sig = median_ms(runs, [&] { (void)frame_signature(frame.rgba, frame.width, frame.height); });
  std::vector<std::uint8_t> png;
  const double enc = median_ms(runs, [&] {
    png = std::get<std::vector<std::uint8_t>>(encode_png(frame.rgba.data(), frame.rgba.size(), frame.width, frame.height));
  });
  const double b64 = median_ms(runs, [&] { (void)png_data_url(png); });
  std::printf("%s: box %dx%d, reading rectangle %dx%d, %d runs%s\n", name, ow, oh, rr.w, rr.h, runs,
              all_unchanged ? "" : " (the screen changed during the unchanged runs!)");
  auto row = [&](const char* what, double ms) { std::printf("  %-34s %8.3f ms  %7.1fx floor\n", what, ms, ms / floor); };
  row("memcpy of the frame (floor)", floor);
  row("screen copy alone, new buffer", copy);
  row("screen copy alone, kept buffer", copy_kept);
  row("capture_box unchanged", unchanged);
  row("capture_box changed", changed);
  std::printf("  parts: signature %.3f ms, PNG %.3f ms (%zu bytes), data URL %.3f ms (%zu chars)\n", sig, enc,
              png.size(), b64, url);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "bench_capture: no X display (run it under Xvfb)\n");
    return 1;
  }
  paint_scene(d);
  shell::fake::reset();
  create_state();

  run_size("default box", 100, 100, 420, 260, runs);
  run_size("wide box", 100, 100, 1280 + 30, 400 + 55, runs);

  // Plain XGetImage of the default reading rectangle, for comparison.
  const double plain = median_ms(runs, [&] {
    XImage* img = XGetImage(d, DefaultRootWindow(d), 115, 140, 390, 205, AllPlanes, ZPixmap);
    if (img) XDestroyImage(img);
  });
  std::printf("plain XGetImage of 390x205, no conversion (what a server without shared memory costs): %.3f ms\n", plain);

  auto& box = shell::fake::shell().frames.at("box");
  box.rect = {100, 100, 420, 260};
  for (int i = 0; i < 200; ++i) (void)capture_box(i % 2 == 0);
  const long before = rss_kib();
  const int seg_before = our_segments();
  for (int i = 0; i < 10000; ++i) (void)capture_box(i % 10 == 0);
  std::printf("10,000 captures: resident %ld KiB -> %ld KiB, our shared-memory segments %d -> %d\n", before, rss_kib(),
              seg_before, our_segments());
  XCloseDisplay(d);
  return 0;
}
