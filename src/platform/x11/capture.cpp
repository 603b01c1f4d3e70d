// Screen copy, composed from the windows under the rectangle.
//
// The root window cannot be read everywhere: under XWayland it answers
// BadMatch or all black, and where it can be read it also holds our own
// frames, which must never be sent as the chat. So the picture is built the
// way a compositor builds the screen: the viewable top-level windows of other
// programs that overlap the rectangle, bottom to top, each copied from its
// own pixels. Where no such window lies the picture is black.
//
// Each window keeps its own pixels under XWayland and under a compositing
// manager. Without one, the parts of a window that something covers are not
// kept anywhere; where one of our frames covers another program's window the
// picture is black rather than our frame.
//
// Requests go out through the connection's XCB side so that the tree, the
// windows' attributes and every window's copy each cost one round trip
// however many windows there are. The screen's size is asked each time, so a
// screen that changed size is copied at its new size.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/platform.hpp"
#include "platform/x11/display.hpp"

namespace tessivane::platform {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* p) {
  return Reply<T>(p, &std::free);
}

// The shared-memory segment of one connection, kept between captures because
// making and attaching one costs more than a small copy. It is marked for
// removal as soon as both sides are attached, so the system frees it when the
// process ends however it ends.
struct Segment {
  xcb_connection_t* conn = nullptr;
  xcb_shm_seg_t id = 0;
  std::uint8_t* addr = nullptr;
  size_t size = 0;
  bool unusable = false;  // the server refused shared memory on this connection

  void release() {
    if (size == 0) return;
    xcb_shm_detach(conn, id);
    xcb_flush(conn);
    shmdt(addr);
    size = 0;
    addr = nullptr;
  }
};

// What one thread's connection has learnt: its segment, whether it talks to
// XWayland, and which of the root's children are our own frames.
struct CaptureState {
  Display* owner = nullptr;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t wm_pid = 0, cm_selection = 0;
  bool xwayland = false;
  Segment seg;
  std::unordered_map<xcb_window_t, bool> ours;  // by window, decided when first seen viewable

  ~CaptureState() {
    // Only while the connection is still open; once it is closed the server
    // has let go of the segment already.
    if (owner && x11::display() == owner) seg.release();
    else if (seg.size) shmdt(seg.addr);
  }
};
thread_local CaptureState t_cap;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                       nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// XWayland names its outputs "XWAYLAND0", "XWAYLAND1", ...
bool is_xwayland(Display* d) {
  int ev = 0, err = 0;
  if (!XRRQueryExtension(d, &ev, &err)) return false;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (!res) return false;
  bool found = false;
  for (int i = 0; i < res->noutput && !found; ++i) {
    if (XRROutputInfo* o = XRRGetOutputInfo(d, res, res->outputs[i])) {
      found = o->name && std::strncmp(o->name, "XWAYLAND", 8) == 0;
      XRRFreeOutputInfo(o);
    }
  }
  XRRFreeScreenResources(res);
  return found;
}

CaptureState* state_for(Display* d) {
  if (t_cap.owner == d) return &t_cap;
  t_cap.~CaptureState();
  new (&t_cap) CaptureState{};
  t_cap.owner = d;
  t_cap.conn = XGetXCBConnection(d);
  t_cap.root = static_cast<xcb_window_t>(DefaultRootWindow(d));
  t_cap.wm_pid = intern(t_cap.conn, "_NET_WM_PID");
  const std::string cm = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  t_cap.cm_selection = intern(t_cap.conn, cm.c_str());
  t_cap.xwayland = is_xwayland(d);
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(t_cap.conn, &xcb_shm_id);
  t_cap.seg.conn = t_cap.conn;
  t_cap.seg.unusable = !shm || !shm->present;
  return &t_cap;
}

// A segment of at least `bytes`; false when shared memory cannot serve.
enum class Shm { Ready, Unavailable, NoMemory };
Shm ensure_segment(Segment& s, size_t bytes) {
  if (s.unusable) return Shm::Unavailable;
  if (s.size >= bytes) return Shm::Ready;
  s.release();
  // Room to grow a little, so a box resized by a few pixels keeps its segment.
  bytes += bytes / 8;
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return Shm::NoMemory;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return Shm::NoMemory;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(s.conn);
  xcb_generic_error_t* err =
      xcb_request_check(s.conn, xcb_shm_attach_checked(s.conn, seg, static_cast<std::uint32_t>(id), 0));
  shmctl(id, IPC_RMID, nullptr);
  if (err) {
    // A remote display, for one, cannot see our memory: copy through the wire.
    std::free(err);
    shmdt(addr);
    s.unusable = true;
    return Shm::Unavailable;
  }
  s.id = seg;
  s.addr = static_cast<std::uint8_t*>(addr);
  s.size = bytes;
  return Shm::Ready;
}

// How the server lays out the pixels of one visual at one depth.
struct PixelLayout {
  std::uint32_t red = 0, green = 0, blue = 0;  // masks
  int bits_per_pixel = 0, scanline_pad = 32;
  bool lsb_first = true;
};

std::optional<PixelLayout> layout_of(xcb_connection_t* c, xcb_visualid_t visual, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  PixelLayout l;
  l.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth) l.bits_per_pixel = f.data->bits_per_pixel, l.scanline_pad = f.data->scanline_pad;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == visual) {
          l.red = v.data->red_mask, l.green = v.data->green_mask, l.blue = v.data->blue_mask;
          if (l.bits_per_pixel && l.red && l.green && l.blue) return l;
          return std::nullopt;
        }
  return std::nullopt;
}

size_t stride_of(const PixelLayout& l, int width) {
  const size_t bits = static_cast<size_t>(width) * static_cast<size_t>(l.bits_per_pixel);
  const size_t pad = static_cast<size_t>(l.scanline_pad);
  return (bits + pad - 1) / pad * pad / 8;
}

int shift_of(std::uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}
int bits_of(std::uint32_t mask) {
  int n = 0;
  for (; mask; mask >>= 1) n += mask & 1;
  return n;
}
// Scales a channel of `bits` bits to 8 bits.
inline std::uint8_t to8(std::uint32_t v, int bits) {
  if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
  return static_cast<std::uint8_t>((v * 255u) / ((1u << bits) - 1u));
}

// The usual layout, B, G, R, X in memory, to R, G, B, 255: a plain loop over
// 32-bit words without aliasing, which the compiler turns into vector code.
__attribute__((optimize("O3"))) void bgrx_to_rgba(const std::uint32_t* __restrict src, std::uint32_t* __restrict dst,
                                                  int n) {
  for (int x = 0; x < n; ++x) {
    const std::uint32_t p = src[x];
    dst[x] = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
  }
}

// Writes `w` x `h` pixels of a server image (rows `stride` bytes apart) as R,
// G, B, 255 into `out` (a frame `out_w` pixels wide) at (ox, oy).
void convert(const std::uint8_t* src, size_t stride, const PixelLayout& l, int w, int h, std::uint8_t* out,
             std::int32_t out_w, int ox, int oy) {
  const int rs = shift_of(l.red), gs = shift_of(l.green), bs = shift_of(l.blue);
  const int rb = bits_of(l.red), gb = bits_of(l.green), bb = bits_of(l.blue);
  const bool bgrx = l.bits_per_pixel == 32 && l.lsb_first && rs == 16 && gs == 8 && bs == 0 && rb == 8 && gb == 8 &&
                    bb == 8;
  const int bytes = l.bits_per_pixel / 8;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = src + static_cast<size_t>(y) * stride;
    std::uint8_t* dst = out + (static_cast<size_t>(oy + y) * static_cast<size_t>(out_w) + static_cast<size_t>(ox)) * 4;
    // Both buffers are 4-byte aligned: the server's rows are padded to 32
    // bits, the frame is whole pixels.
    if (bgrx) {
      bgrx_to_rgba(reinterpret_cast<const std::uint32_t*>(row), reinterpret_cast<std::uint32_t*>(dst), w);
      continue;
    }
    for (int x = 0; x < w; ++x, dst += 4) {
      std::uint32_t p = 0;
      const std::uint8_t* s = row + static_cast<size_t>(x) * static_cast<size_t>(bytes);
      for (int k = 0; k < bytes; ++k) p |= static_cast<std::uint32_t>(s[l.lsb_first ? k : bytes - 1 - k]) << (8 * k);
      dst[0] = to8((p & l.red) >> rs, rb);
      dst[1] = to8((p & l.green) >> gs, gb);
      dst[2] = to8((p & l.blue) >> bs, bb);
      dst[3] = 255;
    }
  }
}

void fill_black(RgbaFrame& out, int x, int y, int w, int h) {
  for (int r = y; r < y + h; ++r) {
    auto* p = reinterpret_cast<std::uint32_t*>(out.rgba.data()) + static_cast<size_t>(r) * out.width + x;
    std::fill(p, p + w, 0xff000000u);  // R, G, B 0 and A 255 in memory order
  }
}

struct Box {
  std::int64_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};
Box intersect(const Box& a, const Box& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Whether the pid on the window or, for a manager's frame, on a client
// inside it is ours.
bool window_is_ours(CaptureState& s, xcb_window_t w, int depth = 0) {
  auto prop = reply(xcb_get_property_reply(
      s.conn, xcb_get_property(s.conn, 0, w, s.wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (prop && prop->format == 32 && xcb_get_property_value_length(prop.get()) == 4) {
    const auto pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(prop.get()));
    if (pid == static_cast<std::uint32_t>(::getpid())) return true;
  }
  if (depth >= 2) return false;
  auto tree = reply(xcb_query_tree_reply(s.conn, xcb_query_tree(s.conn, w), nullptr));
  if (!tree) return false;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
    if (window_is_ours(s, kids[i], depth + 1)) return true;
  return false;
}

// One window's part of the picture.
struct Layer {
  xcb_window_t window = 0;
  Box on_screen{};  // the overlap with the rectangle, in screen pixels
  std::int64_t wx = 0, wy = 0;  // the window's inside origin on the screen
  xcb_visualid_t visual = 0;
  std::uint8_t depth = 0;
  bool ours = false;
  bool operator==(const Layer& o) const {
    return window == o.window && on_screen.x0 == o.on_screen.x0 && on_screen.y0 == o.on_screen.y0 &&
           on_screen.x1 == o.on_screen.x1 && on_screen.y1 == o.on_screen.y1 && wx == o.wx && wy == o.wy &&
           visual == o.visual && depth == o.depth && ours == o.ours;
  }
};

// The copy of one layer: where in the segment its pixels land, and the
// answer to wait for.
struct Copy {
  size_t layer;  // index into the layers
  PixelLayout layout;
  size_t offset;
  xcb_shm_get_image_cookie_t shm{};
  xcb_get_image_cookie_t wire{};
};

// What the previous copy of a rectangle asked for, asked again ahead in the
// next copy's first batch: the children's attributes and the layers' copies.
struct Speculation {
  std::int32_t x = 0, y = 0, w = 0, h = 0;  // the rectangle
  std::vector<xcb_window_t> kids;
  std::vector<xcb_get_window_attributes_cookie_t> attr_c;
  std::vector<xcb_get_geometry_cookie_t> geo_c;
  std::vector<Layer> layers;
  std::vector<Copy> copies;
  bool shm = false;
  bool asked = false;  // the copies were asked ahead in this batch
};
thread_local Speculation t_spec;

void ask_children(CaptureState& s, Speculation& spec) {
  spec.attr_c.resize(spec.kids.size());
  spec.geo_c.resize(spec.kids.size());
  for (size_t i = 0; i < spec.kids.size(); ++i) {
    spec.attr_c[i] = xcb_get_window_attributes(s.conn, spec.kids[i]);
    spec.geo_c[i] = xcb_get_geometry(s.conn, spec.kids[i]);
  }
}

void discard_copies(CaptureState& s, const std::vector<Copy>& copies, bool shm);

// Drops every answer still outstanding and starts afresh.
void forget(CaptureState& s, Speculation& spec) {
  if (spec.asked) {
    for (size_t i = 0; i < spec.kids.size(); ++i) {
      xcb_discard_reply(s.conn, spec.attr_c[i].sequence);
      xcb_discard_reply(s.conn, spec.geo_c[i].sequence);
    }
    discard_copies(s, spec.copies, spec.shm);
  }
  spec = {};
}

// The copies the other programs' layers need, and the segment room for all.
std::vector<Copy> plan_copies(CaptureState& s, const std::vector<Layer>& layers, size_t& need) {
  std::vector<Copy> copies;
  need = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    if (l.ours) continue;
    auto layout = layout_of(s.conn, l.visual, l.depth);
    if (!layout) continue;  // a layout we do not know: nothing we could show
    copies.push_back({i, *layout, need, {}, {}});
    const int w = static_cast<int>(l.on_screen.x1 - l.on_screen.x0);
    need += (stride_of(*layout, w) * static_cast<size_t>(l.on_screen.y1 - l.on_screen.y0) + 63) & ~size_t{63};
  }
  return copies;
}

void request_copies(CaptureState& s, const std::vector<Layer>& layers, std::vector<Copy>& copies, bool shm) {
  for (Copy& c : copies) {
    const Layer& l = layers[c.layer];
    const auto x = static_cast<std::int16_t>(l.on_screen.x0 - l.wx), y = static_cast<std::int16_t>(l.on_screen.y0 - l.wy);
    const auto w = static_cast<std::uint16_t>(l.on_screen.x1 - l.on_screen.x0);
    const auto h = static_cast<std::uint16_t>(l.on_screen.y1 - l.on_screen.y0);
    if (shm)
      c.shm = xcb_shm_get_image(s.conn, l.window, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.seg.id,
                                static_cast<std::uint32_t>(c.offset));
    else
      c.wire = xcb_get_image(s.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, l.window, x, y, w, h, ~0u);
  }
}

void discard_copies(CaptureState& s, const std::vector<Copy>& copies, bool shm) {
  for (const Copy& c : copies) xcb_discard_reply(s.conn, shm ? c.shm.sequence : c.wire.sequence);
}

// The answers to `copies`, painted into `out` bottom to top; our frames are
// skipped or, where windows do not keep their pixels, painted black.
void paint_layers(CaptureState& s, const std::vector<Layer>& layers, const std::vector<Copy>& copies, bool shm,
                  bool kept, bool prefilled, RgbaFrame& out, std::int64_t rx, std::int64_t ry) {
  size_t next = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    const int w = static_cast<int>(l.on_screen.x1 - l.on_screen.x0), h = static_cast<int>(l.on_screen.y1 - l.on_screen.y0);
    const int ox = static_cast<int>(l.on_screen.x0 - rx), oy = static_cast<int>(l.on_screen.y0 - ry);
    if (l.ours) {
      if (!kept) fill_black(out, ox, oy, w, h);
      continue;
    }
    bool painted = false;
    if (next < copies.size() && copies[next].layer == i) {
      const Copy& c = copies[next++];
      // A window that went away or changed since the tree was read answers
      // an error: what lies below it shows instead.
      if (shm) {
        auto r = reply(xcb_shm_get_image_reply(s.conn, c.shm, nullptr));
        if ((painted = r != nullptr))
          convert(s.seg.addr + c.offset, stride_of(c.layout, w), c.layout, w, h, out.rgba.data(), out.width, ox, oy);
      } else {
        auto r = reply(xcb_get_image_reply(s.conn, c.wire, nullptr));
        painted = r && static_cast<size_t>(xcb_get_image_data_length(r.get())) >=
                           stride_of(c.layout, w) * static_cast<size_t>(h);
        if (painted)
          convert(xcb_get_image_data(r.get()), stride_of(c.layout, w), c.layout, w, h, out.rgba.data(), out.width, ox,
                  oy);
      }
    }
    // The lowest layer was to cover the whole picture; without it, black.
    if (!painted && !prefilled && i == 0) fill_black(out, ox, oy, w, h);
  }
}

// The root window's pixels as they stand, our frames included: what the
// benchmark compares the composed picture with.
std::optional<std::string> copy_root(CaptureState& s, const Box& part, std::uint8_t depth, xcb_visualid_t visual,
                                     RgbaFrame& out, std::int64_t rx, std::int64_t ry) {
  Layer root;
  root.window = s.root;
  root.on_screen = part;
  root.visual = visual;
  root.depth = depth;
  auto layout = layout_of(s.conn, visual, depth);
  if (!layout) return std::string("could not read the captured pixels");
  const int w = static_cast<int>(part.x1 - part.x0), h = static_cast<int>(part.y1 - part.y0);
  const size_t stride = stride_of(*layout, w);
  const Shm shm = ensure_segment(s.seg, stride * static_cast<size_t>(h));
  if (shm == Shm::NoMemory) return std::string("could not allocate a capture surface");
  const auto x = static_cast<std::int16_t>(part.x0), y = static_cast<std::int16_t>(part.y0);
  if (shm == Shm::Ready) {
    auto r = reply(xcb_shm_get_image_reply(
        s.conn,
        xcb_shm_get_image(s.conn, s.root, x, y, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, s.seg.id, 0),
        nullptr));
    if (!r) return std::string("the screen copy failed");
    convert(s.seg.addr, stride, *layout, w, h, out.rgba.data(), out.width, static_cast<int>(part.x0 - rx),
            static_cast<int>(part.y0 - ry));
    return std::nullopt;
  }
  auto r = reply(xcb_get_image_reply(s.conn,
                                     xcb_get_image(s.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, s.root, x, y,
                                                   static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u),
                                     nullptr));
  if (!r) return std::string("the screen copy failed");
  if (static_cast<size_t>(xcb_get_image_data_length(r.get())) < stride * static_cast<size_t>(h))
    return std::string("could not read the captured pixels");
  convert(xcb_get_image_data(r.get()), stride, *layout, w, h, out.rgba.data(), out.width,
          static_cast<int>(part.x0 - rx), static_cast<int>(part.y0 - ry));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> capture_screen_rect_into(RgbaFrame& out, std::int32_t x, std::int32_t y, std::int32_t w,
                                                    std::int32_t h, CaptureSource source) {
  // A screen larger than this does not exist; a request for more is a fault.
  constexpr std::int64_t kMaxPixels = std::int64_t{1} << 28;
  if (w <= 0 || h <= 0 || std::int64_t{w} * h > kMaxPixels) return std::string("could not allocate a capture surface");
  Display* d = x11::display();
  if (!d) return std::string("could not open a screen device context");
  const bool fresh = t_cap.owner != d;
  CaptureState& s = *state_for(d);
  if (fresh) t_spec = {};  // its answers belonged to another connection
  if (xcb_connection_has_error(s.conn)) return std::string("could not open a screen device context");

  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<size_t>(w) * h * 4);

  // The screen's current size, the stacking order and whether a compositing
  // manager keeps every window's pixels, asked in one batch with what the
  // previous copy of the same rectangle needed: while nothing moved, a copy
  // costs one round trip.
  Speculation& spec = t_spec;
  auto root_geo_c = xcb_get_geometry(s.conn, s.root);
  auto tree_c = xcb_query_tree(s.conn, s.root);
  auto cm_c = xcb_get_selection_owner(s.conn, s.cm_selection);
  const bool ahead = source == CaptureSource::Windows && spec.x == x && spec.y == y && spec.w == w && spec.h == h;
  if (!ahead) {
    spec = {};
    spec.x = x, spec.y = y, spec.w = w, spec.h = h;
  }
  if (ahead) {
    ask_children(s, spec);
    request_copies(s, spec.layers, spec.copies, spec.shm);
    spec.asked = true;
  }
  auto root_geo = reply(xcb_get_geometry_reply(s.conn, root_geo_c, nullptr));
  auto tree = reply(xcb_query_tree_reply(s.conn, tree_c, nullptr));
  auto cm = reply(xcb_get_selection_owner_reply(s.conn, cm_c, nullptr));
  if (!root_geo || !tree) {
    forget(s, spec);
    return std::string("the screen copy failed");
  }

  const Box want{x, y, std::int64_t{x} + w, std::int64_t{y} + h};
  // Only the part on the screen can be copied; asking for more raises BadMatch.
  const Box part = intersect(want, {0, 0, root_geo->width, root_geo->height});
  const bool covered = !part.empty() && part.x0 == want.x0 && part.y0 == want.y0 && part.x1 == want.x1 &&
                       part.y1 == want.y1;

  if (source == CaptureSource::Root) {
    if (!covered) fill_black(out, 0, 0, w, h);  // black, opaque: what lies off the screen
    if (part.empty()) return std::nullopt;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(s.conn)).data;
    return copy_root(s, part, root_geo->depth, screen ? screen->root_visual : 0, out, x, y);
  }

  // The children's attributes and geometry: asked in the first batch for
  // the children of the previous copy, again only for a tree that changed.
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  const bool same_tree = spec.kids.size() == static_cast<size_t>(n) && std::equal(spec.kids.begin(), spec.kids.end(), kids);
  if (!same_tree) {
    for (size_t i = 0; i < spec.kids.size(); ++i) {
      xcb_discard_reply(s.conn, spec.attr_c[i].sequence);
      xcb_discard_reply(s.conn, spec.geo_c[i].sequence);
    }
    spec.kids.assign(kids, kids + n);
    ask_children(s, spec);
  }
  std::vector<Layer> layers;
  for (size_t i = 0; i < spec.kids.size(); ++i) {
    auto a = reply(xcb_get_window_attributes_reply(s.conn, spec.attr_c[i], nullptr));
    auto g = reply(xcb_get_geometry_reply(s.conn, spec.geo_c[i], nullptr));
    if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    Layer l;
    l.window = spec.kids[i];
    l.wx = std::int64_t{g->x} + g->border_width;
    l.wy = std::int64_t{g->y} + g->border_width;
    l.on_screen = intersect(part, {l.wx, l.wy, l.wx + g->width, l.wy + g->height});
    if (l.on_screen.empty()) continue;
    l.visual = a->visual;
    l.depth = g->depth;
    layers.push_back(l);
  }
  // Which are ours, decided once per window. A manager's frame is mapped only
  // once the client is inside it, so the first viewable sight is the one.
  for (Layer& l : layers) {
    auto it = s.ours.find(l.window);
    if (it == s.ours.end()) it = s.ours.emplace(l.window, window_is_ours(s, l.window)).first;
    l.ours = it->second;
  }
  // Forget windows that left the tree: a closed window's id may come back
  // as another window.
  if (!same_tree && !s.ours.empty()) {
    std::unordered_map<xcb_window_t, bool> still;
    for (int i = 0; i < n; ++i)
      if (auto it = s.ours.find(kids[i]); it != s.ours.end()) still.emplace(*it);
    s.ours = std::move(still);
  }

  const bool kept = s.xwayland || (cm && cm->owner != XCB_NONE);
  // Black where no other program's window lies, unless the lowest one
  // covers the whole rectangle.
  const bool whole = !layers.empty() && !layers.front().ours && covered && layers.front().on_screen.x0 == want.x0 &&
                     layers.front().on_screen.y0 == want.y0 && layers.front().on_screen.x1 == want.x1 &&
                     layers.front().on_screen.y1 == want.y1;
  if (!whole) fill_black(out, 0, 0, w, h);

  // The copies asked ahead serve when the picture's layers are the same as
  // last time; otherwise they are dropped and asked afresh.
  if (spec.asked && layers == spec.layers) {
    paint_layers(s, layers, spec.copies, spec.shm, kept, !whole, out, x, y);
  } else {
    if (spec.asked) discard_copies(s, spec.copies, spec.shm);
    size_t need = 0;
    spec.copies = plan_copies(s, layers, need);
    const Shm shm = ensure_segment(s.seg, std::max<size_t>(need, 1));
    if (shm == Shm::NoMemory) {
      spec = {};
      return std::string("could not allocate a capture surface");
    }
    spec.shm = shm == Shm::Ready;
    request_copies(s, layers, spec.copies, spec.shm);
    paint_layers(s, layers, spec.copies, spec.shm, kept, !whole, out, x, y);
    spec.layers = std::move(layers);
  }
  spec.asked = false;
  return std::nullopt;
}

}  // namespace tessivane::platform
