// Box capture timings on the running X server ($DISPLAY: Xvfb with a
// compositing manager, or XWayland). Medians of N runs, for the default box
// and a 1280 x 400 reading rectangle, each over one window (a chat filling
// the screen) and over three overlapping windows:
//   - raw XShmGetImage of the rectangle from the root window and from the
//     window below it (the floors: what the server's copy costs alone);
//   - the program's screen copy composed from the windows (what every read
//     uses) and from the root window;
//   - capture_box when nothing changed (copy + signature + compare) and when
//     the image is returned (copy + signature + PNG + Base64).
// The raw copies, the screen copy and the unchanged capture run in turn,
// so they meet the same moments of a busy machine; each gets its median and
// its best. Then 10,000 captures, with resident memory and our
// shared-memory segments before and after.
//   bench_capture [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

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

// The median and the best of each of `fns`, run in turn `runs` times over:
// figures compared with each other meet the same moments of a busy machine.
struct Timing {
  double median = -1, best = -1;
};
std::vector<Timing> interleaved_ms(int runs, const std::vector<std::function<void()>>& fns) {
  std::vector<std::vector<double>> t(fns.size());
  for (int i = 0; i < runs; ++i)
    for (size_t k = 0; k < fns.size(); ++k) {
      auto a = Clock::now();
      fns[k]();
      t[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
  std::vector<Timing> out;
  for (auto& v : t) {
    std::sort(v.begin(), v.end());
    out.push_back(v.empty() ? Timing{} : Timing{v[v.size() / 2], v.front()});
  }
  return out;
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

// A chat-like window on its own connection: dark rows with lines of text.
Window paint_chat(Display* d, int x, int y, int w, int h, unsigned long bg, int seed) {
  int s = DefaultScreen(d);
  XSetWindowAttributes a;
  a.override_redirect = True;
  a.background_pixel = bg;
  Window win = XCreateWindow(d, RootWindow(d, s), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, win);
  XSync(d, False);
  GC gc = XCreateGC(d, win, 0, nullptr);
  for (int row = 0, i = seed; row < h; row += 18, ++i) {
    XSetForeground(d, gc, (i % 3 == 0) ? 0xe8bd4f : 0xe8e0d0);
    std::string text = "[Guild] Player" + std::to_string(i) +
                       ": raid the tower at nine, bring potions and wards, meet at the north gate " +
                       std::to_string(i * 7919);
    for (int col = 4; col < w; col += 640) XDrawString(d, win, gc, col, row + 14, text.c_str(), (int)text.size());
  }
  XFreeGC(d, gc);
  XSync(d, False);
  return win;
}

// Raw XShmGetImage of a rectangle of `w`, no conversion: the server's copy alone.
struct RawShm {
  Display* d;
  XShmSegmentInfo info{};
  XImage* img = nullptr;
  RawShm(Display* dpy, int w, int h) : d(dpy) {
    const int s = DefaultScreen(d);
    img = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, nullptr, &info, w, h);
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
    info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
  }
  bool get(Window win, int x, int y) { return XShmGetImage(d, win, img, x, y, AllPlanes); }
  ~RawShm() {
    XShmDetach(d, &info);
    XSync(d, False);
    shmdt(info.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
  }
};

void run_size(Display* d, Window below, const char* name, std::int32_t ox, std::int32_t oy, std::int32_t ow,
              std::int32_t oh, int runs) {
  auto& box = shell::fake::shell().frames.at("box");
  box.rect = {ox, oy, ow, oh};
  box.scale = 1.0;
  auto rr = std::get<platform::Rect>(reading_rect());
  RawShm raw(d, rr.w, rr.h);
  XWindowAttributes wa;
  XGetWindowAttributes(d, below, &wa);
  const bool root_ok = raw.get(DefaultRootWindow(d), rr.x, rr.y);
  platform::RgbaFrame kept;
  (void)capture_box(true);
  bool all_unchanged = true;
  std::vector<std::function<void()>> fns = {
      [&] { raw.get(below, rr.x - wa.x, rr.y - wa.y); },
      [&] { (void)platform::capture_screen_rect_into(kept, rr.x, rr.y, rr.w, rr.h); },
      [&] { all_unchanged &= !std::get<CaptureResult>(capture_box(false)).changed; },
  };
  if (root_ok) fns.push_back([&] { raw.get(DefaultRootWindow(d), rr.x, rr.y); });
  const auto timed = interleaved_ms(runs, fns);
  const Timing raw_window = timed[0], copy_windows = timed[1], unchanged = timed[2];
  const Timing raw_root = root_ok ? timed[3] : Timing{};
  // Apart: a copy of the root takes the segment's room, so the next copy
  // from the windows reads the tree afresh.
  const Timing copy_root = root_ok ? interleaved_ms(runs, {[&] {
    (void)platform::capture_screen_rect_into(kept, rr.x, rr.y, rr.w, rr.h, platform::CaptureSource::Root);
  }})[0] : Timing{};
  size_t url = 0;
  const Timing changed{median_ms(runs, [&] { url = std::get<CaptureResult>(capture_box(true)).image->size(); }), -1};
  auto frame = std::get<platform::RgbaFrame>(platform::capture_screen_rect(rr.x, rr.y, rr.w, rr.h));
  const double sig = median_ms(runs, [&] { (void)frame_signature(frame.rgba, frame.width, frame.height); });
  std::vector<std::uint8_t> png;
  const double enc = median_ms(runs, [&] {
    png = std::get<std::vector<std::uint8_t>>(encode_png(frame.rgba.data(), frame.rgba.size(), frame.width, frame.height));
  });
  const double b64 = median_ms(runs, [&] { (void)png_data_url(png); });
  const Timing floor = raw_root.median > 0 ? raw_root : raw_window;
  std::printf("%s: box %dx%d, reading rectangle %dx%d, %d runs%s\n", name, ow, oh, rr.w, rr.h, runs,
              all_unchanged ? "" : " (the screen changed during the unchanged runs!)");
  auto row = [&](const char* what, Timing t) {
    if (t.median < 0) std::printf("  %-44s   (the root cannot be read here)\n", what);
    else if (t.best < 0) std::printf("  %-44s %8.3f ms  %5.2fx raw\n", what, t.median, t.median / floor.median);
    else
      std::printf("  %-44s %8.3f ms  %5.2fx raw   best %6.3f ms  %5.2fx raw's best\n", what, t.median,
                  t.median / floor.median, t.best, t.best / floor.best);
  };
  row("raw XShmGetImage of the root (floor)", raw_root);
  row("raw XShmGetImage of the window below", raw_window);
  row("screen copy from the windows (reads use it)", copy_windows);
  row("screen copy from the root", copy_root);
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
  const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  shell::fake::reset();
  create_state();

  // One window: a chat filling the screen.
  Window chat = paint_chat(d, 0, 0, sw, sh, 0x182028, 0);
  run_size(d, chat, "default box over one window", 100, 100, 420, 260, runs);
  run_size(d, chat, "1280x400 over one window", 100, 100, 1280 + 30, 400 + 55, runs);
  // Three overlapping windows under the rectangle, the chat lowest.
  paint_chat(d, 300, 120, 500, 300, 0x281818, 100);
  paint_chat(d, 700, 300, 800, 260, 0x182818, 200);
  run_size(d, chat, "default box over three windows", 100, 100, 420, 260, runs);
  run_size(d, chat, "1280x400 over three windows", 100, 100, 1280 + 30, 400 + 55, runs);

  // Plain XGetImage of the default reading rectangle, for comparison.
  const double plain = median_ms(runs, [&] {
    XImage* img = XGetImage(d, chat, 115, 140, 390, 205, AllPlanes, ZPixmap);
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
