// Screen copy from the root window. With a compositing manager the root holds
// what the user sees, overlays included; without one, windows of another depth
// (our transparent frames) come back undefined — see docs/platform-notes.md.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/x11/display.hpp"

namespace tessivane::platform {
namespace {
using x11::display;
using x11::ErrorTrap;

// The shared-memory segment of this thread's connection, kept between
// captures because making and attaching one costs more than a small copy.
// It is marked for removal as soon as both sides are attached, so the system
// frees it when the process ends however it ends.
struct ShmSegment {
  Display* owner = nullptr;
  XShmSegmentInfo info{};
  size_t size = 0;
  bool unusable = false;  // the server refused shared memory on this connection

  void release() {
    if (size == 0) return;
    XShmDetach(owner, &info);
    XSync(owner, False);
    shmdt(info.shmaddr);
    size = 0;
    info = {};
  }
  ~ShmSegment() {
    // Only while the connection is still open; once it is closed the server
    // has let go of the segment already.
    if (owner && x11::display() == owner) release();
    else if (size) shmdt(info.shmaddr);
  }
};
thread_local ShmSegment t_shm;

// A segment of at least `bytes` on `d`; false when shared memory cannot serve.
enum class Shm { Ready, Unavailable, NoMemory };
Shm ensure_segment(Display* d, size_t bytes) {
  if (t_shm.owner != d) {
    t_shm = ShmSegment{};  // a new connection (only if the old one went away)
    t_shm.owner = d;
    t_shm.unusable = !XShmQueryExtension(d);
  }
  if (t_shm.unusable) return Shm::Unavailable;
  if (t_shm.size >= bytes) return Shm::Ready;
  t_shm.release();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return Shm::NoMemory;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return Shm::NoMemory;
  }
  XShmSegmentInfo info{};
  info.shmid = id;
  info.shmaddr = static_cast<char*>(addr);
  info.readOnly = False;
  bool attached;
  {
    ErrorTrap trap;
    attached = XShmAttach(d, &info) && !trap.failed();
  }
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    // A remote display, for one, cannot see our memory: copy through the wire.
    shmdt(addr);
    t_shm.unusable = true;
    return Shm::Unavailable;
  }
  t_shm.info = info;
  t_shm.size = bytes;
  return Shm::Ready;
}

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}
int bits_of(unsigned long mask) {
  int n = 0;
  for (; mask; mask >>= 1) n += mask & 1;
  return n;
}

// Scales a channel of `bits` bits to 8 bits.
inline std::uint8_t to8(unsigned long v, int bits) {
  if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
  return static_cast<std::uint8_t>((v * 255u) / ((1u << bits) - 1u));
}

// Writes the image's pixels as R, G, B, 255 into `out` (stride `out_w`) at
// (ox, oy). False when the pixel layout is one we do not know.
bool convert(XImage* img, const Visual* v, std::uint8_t* out, std::int32_t out_w, std::int32_t ox, std::int32_t oy) {
  const unsigned long rm = v->red_mask, gm = v->green_mask, bm = v->blue_mask;
  if (!rm || !gm || !bm) return false;
  const int rs = shift_of(rm), gs = shift_of(gm), bs = shift_of(bm);
  const int rb = bits_of(rm), gb = bits_of(gm), bb = bits_of(bm);
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && rb == 8 && gb == 8 && bb == 8;
  const int width = img->width, height = img->height;
  // The usual layout, B, G, R, X in memory: one swap per 32-bit word, which
  // the compiler turns into vector code.
  if (fast && rs == 16 && gs == 8 && bs == 0) {
    for (int y = 0; y < height; ++y) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<size_t>(y) * img->bytes_per_line);
      std::uint32_t row[1024];
      std::uint8_t* dst = out + (static_cast<size_t>(oy + y) * out_w + ox) * 4;
      for (int x0 = 0; x0 < width; x0 += 1024) {
        const int n = std::min(1024, width - x0);
        for (int x = 0; x < n; ++x) {
          const std::uint32_t p = src[x0 + x];
          row[x] = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
        }
        std::memcpy(dst + static_cast<size_t>(x0) * 4, row, static_cast<size_t>(n) * 4);
      }
    }
    return true;
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* dst = out + (static_cast<size_t>(oy + y) * out_w + ox) * 4;
    if (fast) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<size_t>(y) * img->bytes_per_line);
      for (int x = 0; x < width; ++x) {
        const std::uint32_t p = src[x];  // the fourth byte is padding: masked off
        dst[0] = static_cast<std::uint8_t>(p >> rs);
        dst[1] = static_cast<std::uint8_t>(p >> gs);
        dst[2] = static_cast<std::uint8_t>(p >> bs);
        dst[3] = 255;
        dst += 4;
      }
    } else {
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        dst[0] = to8((p & rm) >> rs, rb);
        dst[1] = to8((p & gm) >> gs, gb);
        dst[2] = to8((p & bm) >> bs, bb);
        dst[3] = 255;
        dst += 4;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> capture_screen_rect_into(RgbaFrame& out, std::int32_t x, std::int32_t y, std::int32_t w,
                                                    std::int32_t h) {
  // A screen larger than this does not exist; a request for more is a fault.
  constexpr std::int64_t kMaxPixels = std::int64_t{1} << 28;
  if (w <= 0 || h <= 0 || std::int64_t{w} * h > kMaxPixels) return std::string("could not allocate a capture surface");
  Display* d = display();
  if (!d) return std::string("could not open a screen device context");

  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<size_t>(w) * h * 4);

  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  // The part on the root window: asking for more raises BadMatch.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + w, DisplayWidth(d, screen));
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + h, DisplayHeight(d, screen));
  if (x0 != x || y0 != y || x1 != std::int64_t{x} + w || y1 != std::int64_t{y} + h) {
    // Black, opaque: what lies off the screen.
    for (size_t i = 0; i < out.rgba.size(); i += 4) std::memcpy(&out.rgba[i], "\0\0\0\xff", 4);
  }
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  const int cw = static_cast<int>(x1 - x0), ch = static_cast<int>(y1 - y0);
  const int ox = static_cast<int>(x0 - x), oy = static_cast<int>(y0 - y);

  // Both copies wait for the server's answer, and an error answer makes them
  // fail; our connection's error handler keeps it from ending the process.
  // Rows of the server's image are padded to 32 bits; 4 bytes per pixel covers
  // every depth a screen uses.
  const size_t need = static_cast<size_t>(cw) * ch * 4;
  Shm shm = ensure_segment(d, need);
  if (shm == Shm::NoMemory) return std::string("could not allocate a capture surface");
  XImage* img = nullptr;
  bool copied = false;
  if (shm == Shm::Ready) {
    img = XShmCreateImage(d, visual, depth, ZPixmap, t_shm.info.shmaddr, &t_shm.info, cw, ch);
    if (!img || static_cast<size_t>(img->bytes_per_line) * ch > t_shm.size) {
      if (img) XDestroyImage(img);  // frees the header only; the segment stays ours
      return std::string("could not allocate a capture surface");
    }
    copied = XShmGetImage(d, root, img, static_cast<int>(x0), static_cast<int>(y0), AllPlanes);
  } else {
    img = XGetImage(d, root, static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(cw),
                    static_cast<unsigned>(ch), AllPlanes, ZPixmap);
    copied = img != nullptr;
  }
  const bool read = copied && convert(img, visual, out.rgba.data(), w, ox, oy);
  if (img) XDestroyImage(img);
  if (!copied) return std::string("the screen copy failed");
  if (!read) return std::string("could not read the captured pixels");
  return std::nullopt;
}

}  // namespace tessivane::platform
