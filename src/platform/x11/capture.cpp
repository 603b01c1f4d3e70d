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
// The copies go through a connection of the thread's own, used for nothing
// else, on which the root tells of every window that is made, mapped, moved,
// restacked or gone, and of the screen changing size. While it tells of
// nothing, the layers of the last copy still stand and a copy is one round
// trip: the window copies and the compositing manager's selection, in one
// batch. Each window is copied only where nothing above it covers it, so
// the server moves each pixel of the rectangle once.
//
// Where the server can lay a pixmap over our shared memory, the pieces are
// put together there by the server (one copy request each, which it does
// not answer) and the selection's answer tells that all are done: the
// server writes each answer to the socket on its own, so one answer instead
// of one per piece saves a write and a wake-up for every piece, and the
// picture lies in one piece, rows the rectangle's width apart.
#include <X11/Xlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/platform.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/pixels.hpp"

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
  // A pixmap of `canvas_w` x `canvas_h` over the start of the segment, where
  // the server puts the pieces together; 0 while there is none.
  xcb_pixmap_t canvas = 0;
  int canvas_w = 0, canvas_h = 0;

  void drop_canvas() {
    if (!canvas) return;
    xcb_free_pixmap(conn, canvas);
    canvas = 0;
    canvas_w = canvas_h = 0;
  }
  void release() {
    drop_canvas();
    if (size == 0) return;
    xcb_shm_detach(conn, id);
    xcb_flush(conn);
    shmdt(addr);
    size = 0;
    addr = nullptr;
  }
};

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

struct Box {
  std::int64_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  std::int64_t area() const { return empty() ? 0 : (x1 - x0) * (y1 - y0); }
};
Box intersect(const Box& a, const Box& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// `from` less `cut`: up to four boxes, bands above and below, sides between.
void subtract(const Box& from, const Box& cut, std::vector<Box>& out) {
  const Box in = intersect(from, cut);
  if (in.empty()) {
    out.push_back(from);
    return;
  }
  const Box parts[] = {{from.x0, from.y0, from.x1, in.y0},
                       {from.x0, in.y1, from.x1, from.y1},
                       {from.x0, in.y0, in.x0, in.y1},
                       {in.x1, in.y0, from.x1, in.y1}};
  for (const Box& b : parts)
    if (!b.empty()) out.push_back(b);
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

// The usual layout: 32 bits a pixel, B, G, R, X in memory.
bool is_bgrx(const PixelLayout& l) {
  return l.bits_per_pixel == 32 && l.lsb_first && l.red == 0xff0000u && l.green == 0xff00u && l.blue == 0xffu;
}

bool same_layout(const PixelLayout& a, const PixelLayout& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue && a.bits_per_pixel == b.bits_per_pixel &&
         a.scanline_pad == b.scanline_pad && a.lsb_first == b.lsb_first;
}

// Writes `w` x `h` pixels of a server image (rows `stride` bytes apart) as R,
// G, B, 255 into `out` (a frame `out_w` pixels wide) at (ox, oy).
void convert(const std::uint8_t* src, size_t stride, const PixelLayout& l, int w, int h, std::uint8_t* out,
             std::int32_t out_w, int ox, int oy) {
  const int rs = shift_of(l.red), gs = shift_of(l.green), bs = shift_of(l.blue);
  const int rb = bits_of(l.red), gb = bits_of(l.green), bb = bits_of(l.blue);
  const bool bgrx = is_bgrx(l);
  const int bytes = l.bits_per_pixel / 8;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = src + static_cast<size_t>(y) * stride;
    std::uint8_t* dst = out + (static_cast<size_t>(oy + y) * static_cast<size_t>(out_w) + static_cast<size_t>(ox)) * 4;
    // Both buffers are 4-byte aligned: the server's rows are padded to 32
    // bits, the frame is whole pixels.
    if (bgrx) {
      x11::bgrx_to_rgba(reinterpret_cast<const std::uint32_t*>(row), reinterpret_cast<std::uint32_t*>(dst), w);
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

// One part of the picture: a part of one window that nothing above covers,
// or black where one of our frames lies and windows keep no pixels under it.
struct Piece {
  Box on_screen{};
  xcb_window_t window = 0;
  std::int64_t wx = 0, wy = 0;  // the window's inside origin on the screen
  PixelLayout layout;
  std::uint8_t depth = 0;
  size_t offset = 0;  // where in the segment its pixels land
  bool black = false;
};

// One of the root's viewable children under the rectangle.
struct Layer {
  xcb_window_t window = 0;
  Box on_screen{};  // the overlap with the rectangle
  std::int64_t wx = 0, wy = 0;
  xcb_visualid_t visual = 0;
  std::uint8_t depth = 0;
  bool ours = false;
};

// What one thread's capture connection has learnt: its segment, whether it
// talks to XWayland, which of the root's children are our own frames, and
// the layers of the last copy.
struct Plan {
  std::int32_t x = 0, y = 0, w = 0, h = 0;  // the rectangle
  std::vector<Piece> pieces;
  bool covered = false;  // the pieces cover the whole rectangle
  bool kept = false;     // windows keep their pixels (compositing manager, XWayland)
  bool shm = false;
  bool composed = false;  // the server puts the pieces together on the canvas
  bool valid = false;
};

struct CaptureState {
  Display* owner = nullptr;  // the thread's connection this state belongs with
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_visualid_t root_visual = 0;
  std::uint8_t root_depth = 0;
  std::optional<PixelLayout> root_layout;
  bool shared_pixmaps = false;  // the server lays pixmaps over shared memory
  xcb_gcontext_t gc = 0;        // copies and black fills on the canvas
  xcb_atom_t wm_pid = 0, cm_selection = 0;
  bool xwayland = false;
  Segment seg;
  std::unordered_map<xcb_window_t, bool> ours;  // by window, decided when first seen viewable
  std::unique_ptr<Plan> plan = std::make_unique<Plan>();
  bool listening = false;
  std::chrono::steady_clock::time_point last_copy{};

  ~CaptureState() {
    if (!conn) return;
    seg.release();
    xcb_disconnect(conn);
  }
};
thread_local CaptureState t_cap;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                       nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The calling thread's capture state, its connection opened on first use;
// nullptr when no display can be reached.
CaptureState* state_for(Display* d) {
  if (t_cap.owner == d && t_cap.conn) return &t_cap;
  t_cap.~CaptureState();
  new (&t_cap) CaptureState{};
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(DisplayString(d), &screen_no);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_t* screen = nullptr;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it), --screen_no)
    if (screen_no == 0) screen = it.data;
  if (!screen) {
    xcb_disconnect(c);
    return nullptr;
  }
  t_cap.owner = d;
  t_cap.conn = c;
  t_cap.root = screen->root;
  t_cap.root_visual = screen->root_visual;
  t_cap.root_depth = screen->root_depth;
  t_cap.root_layout = layout_of(c, screen->root_visual, screen->root_depth);
  t_cap.wm_pid = intern(c, "_NET_WM_PID");
  const std::string cm = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  t_cap.cm_selection = intern(c, cm.c_str());
  t_cap.xwayland = x11::is_xwayland(d);
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  t_cap.seg.conn = c;
  t_cap.seg.unusable = !shm || !shm->present;
  if (!t_cap.seg.unusable) {
    auto v = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    t_cap.shared_pixmaps = v && v->shared_pixmaps && v->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
  }
  return &t_cap;
}

// Whether the root tells this connection of every change to its children
// and of its own size (nothing else is asked for). Between copies that come
// seconds apart nobody reads what it tells, and the server would keep it all
// for us: then it is told to keep quiet, and the next copy reads the
// windows afresh.
void listen_to_root(CaptureState& s, bool on) {
  if (s.listening == on) return;
  const std::uint32_t mask = on ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY : 0;
  xcb_change_window_attributes(s.conn, s.root, XCB_CW_EVENT_MASK, &mask);
  if (!on) xcb_flush(s.conn);
  s.listening = on;
  s.plan->valid = false;
}

// Whether the root told of any change since last asked, or a copy onto the
// canvas failed (a window that went away under it); with `read` false,
// among what the connection has already read. After a copy that is enough:
// the server sends what it tells, and the errors of requests it handled
// earlier, before the answers to requests it handles later, so once the
// copy's answers are in, every change made before the copy is in too.
bool drain_changes(CaptureState& s, bool read = true) {
  bool changed = false;
  while (xcb_generic_event_t* e = read ? xcb_poll_for_event(s.conn) : xcb_poll_for_queued_event(s.conn)) {
    changed = true;
    std::free(e);
  }
  return changed;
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

// Adds a piece to the plan with its room in the segment from `need` on;
// gives the room needed after it.
size_t add_piece(Plan& plan, Piece p, size_t need) {
  if (!p.black) {
    p.offset = need;
    need += (stride_of(p.layout, static_cast<int>(p.on_screen.x1 - p.on_screen.x0)) *
                 static_cast<size_t>(p.on_screen.y1 - p.on_screen.y0) +
             63) &
            ~size_t{63};
  }
  plan.pieces.push_back(p);
  return need;
}

// The canvas of `w` x `h` over the segment, made when the rectangle's size
// changed; false when the server will not make it, and then never again
// on this connection.
bool ensure_canvas(CaptureState& s, int w, int h) {
  Segment& seg = s.seg;
  if (seg.canvas && seg.canvas_w == w && seg.canvas_h == h) return true;
  seg.drop_canvas();
  if (!s.gc) {
    s.gc = xcb_generate_id(s.conn);
    // Inferiors in, as a window's own copy has them; no exposure events,
    // which would be one more write per copy.
    const std::uint32_t values[] = {0, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
    xcb_create_gc(s.conn, s.gc, s.root, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES,
                  values);
  }
  const xcb_pixmap_t id = xcb_generate_id(s.conn);
  xcb_generic_error_t* err = xcb_request_check(
      s.conn, xcb_shm_create_pixmap_checked(s.conn, id, s.root, static_cast<std::uint16_t>(w),
                                            static_cast<std::uint16_t>(h), s.root_depth, seg.id, 0));
  if (err) {
    std::free(err);
    s.shared_pixmaps = false;
    return false;
  }
  seg.canvas = id;
  seg.canvas_w = w, seg.canvas_h = h;
  return true;
}

// Reads the stacking order and the windows under the rectangle afresh and
// cuts them into the pieces the picture is made of.
std::optional<std::string> make_plan(CaptureState& s, Plan& plan, std::int32_t x, std::int32_t y, std::int32_t w,
                                     std::int32_t h) {
  plan = Plan{};
  plan.x = x, plan.y = y, plan.w = w, plan.h = h;
  auto root_geo_c = xcb_get_geometry(s.conn, s.root);
  auto tree_c = xcb_query_tree(s.conn, s.root);
  auto cm_c = xcb_get_selection_owner(s.conn, s.cm_selection);
  auto root_geo = reply(xcb_get_geometry_reply(s.conn, root_geo_c, nullptr));
  auto tree = reply(xcb_query_tree_reply(s.conn, tree_c, nullptr));
  auto cm = reply(xcb_get_selection_owner_reply(s.conn, cm_c, nullptr));
  if (!root_geo || !tree) return std::string("the screen copy failed");
  plan.kept = s.xwayland || (cm && cm->owner != XCB_NONE);

  const Box want{x, y, std::int64_t{x} + w, std::int64_t{y} + h};
  // Only the part on the screen can be copied; asking for more raises BadMatch.
  const Box part = intersect(want, {0, 0, root_geo->width, root_geo->height});

  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> attr_c(static_cast<size_t>(n));
  std::vector<xcb_get_geometry_cookie_t> geo_c(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    attr_c[static_cast<size_t>(i)] = xcb_get_window_attributes(s.conn, kids[i]);
    geo_c[static_cast<size_t>(i)] = xcb_get_geometry(s.conn, kids[i]);
  }
  std::vector<Layer> layers;  // bottom to top
  for (int i = 0; i < n; ++i) {
    auto a = reply(xcb_get_window_attributes_reply(s.conn, attr_c[static_cast<size_t>(i)], nullptr));
    auto g = reply(xcb_get_geometry_reply(s.conn, geo_c[static_cast<size_t>(i)], nullptr));
    if (part.empty() || !a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
      continue;
    Layer l;
    l.window = kids[i];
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
  std::unordered_map<xcb_window_t, bool> still;
  for (int i = 0; i < n; ++i)
    if (auto it = s.ours.find(kids[i]); it != s.ours.end()) still.emplace(*it);
  s.ours = std::move(still);

  // From the top down, each window is kept where nothing above it covers it.
  // Our frames cover nothing where windows keep their pixels (what lies
  // under them shows), and are black where they do not. A window whose
  // pixels we cannot read covers nothing either.
  std::vector<Box> above;
  std::int64_t area = 0;
  size_t need = 0;
  for (auto l = layers.rbegin(); l != layers.rend(); ++l) {
    if (l->ours && plan.kept) continue;
    std::optional<PixelLayout> layout;
    if (!l->ours) {
      layout = layout_of(s.conn, l->visual, l->depth);
      if (!layout) continue;
    }
    std::vector<Box> visible{l->on_screen}, next;
    for (const Box& cut : above) {
      next.clear();
      for (const Box& v : visible) subtract(v, cut, next);
      visible.swap(next);
      if (visible.empty()) break;
    }
    above.push_back(l->on_screen);
    for (const Box& v : visible) {
      Piece p;
      p.on_screen = v;
      p.window = l->window;
      p.wx = l->wx, p.wy = l->wy;
      p.black = l->ours;
      p.depth = l->depth;
      if (layout) p.layout = *layout;
      need = add_piece(plan, p, need);
      area += v.area();
    }
  }
  plan.covered = area == want.area();
  // The canvas takes pixels as they are, so every piece must be of the
  // screen's own depth and layout.
  constexpr std::int32_t kMaxSide = 32767;  // a pixmap's side and its coordinates are 16 bits
  plan.composed = s.shared_pixmaps && s.root_layout && w <= kMaxSide && h <= kMaxSide &&
                  std::all_of(plan.pieces.begin(), plan.pieces.end(), [&](const Piece& p) {
                    return p.black || (p.depth == s.root_depth && same_layout(p.layout, *s.root_layout));
                  });
  const size_t canvas = plan.composed ? stride_of(*s.root_layout, w) * static_cast<size_t>(h) : 0;
  const Shm shm = ensure_segment(s.seg, std::max<size_t>({need, canvas, 1}));
  if (shm == Shm::NoMemory) return std::string("could not allocate a capture surface");
  plan.shm = shm == Shm::Ready;
  plan.composed = plan.composed && plan.shm && ensure_canvas(s, w, h);
  plan.valid = true;
  return std::nullopt;
}

// The answer to wait for of one piece's copy.
struct Answer {
  xcb_shm_get_image_cookie_t shm{};
  xcb_get_image_cookie_t wire{};
};

void request_copies(CaptureState& s, const Plan& plan, std::vector<Answer>& answers) {
  if (plan.composed) {
    // Black first where no piece lies, then each piece over it.
    auto fill = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
      const xcb_rectangle_t r{static_cast<std::int16_t>(x0 - plan.x), static_cast<std::int16_t>(y0 - plan.y),
                              static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)};
      xcb_poly_fill_rectangle(s.conn, s.seg.canvas, s.gc, 1, &r);
    };
    if (!plan.covered) fill(plan.x, plan.y, std::int64_t{plan.x} + plan.w, std::int64_t{plan.y} + plan.h);
    for (const Piece& p : plan.pieces) {
      const Box& b = p.on_screen;
      if (p.black) {
        if (plan.covered) fill(b.x0, b.y0, b.x1, b.y1);
        continue;
      }
      xcb_copy_area(s.conn, p.window, s.seg.canvas, s.gc, static_cast<std::int16_t>(b.x0 - p.wx),
                    static_cast<std::int16_t>(b.y0 - p.wy), static_cast<std::int16_t>(b.x0 - plan.x),
                    static_cast<std::int16_t>(b.y0 - plan.y), static_cast<std::uint16_t>(b.x1 - b.x0),
                    static_cast<std::uint16_t>(b.y1 - b.y0));
    }
    return;
  }
  answers.resize(plan.pieces.size());
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    const Piece& p = plan.pieces[i];
    if (p.black) continue;
    const auto x = static_cast<std::int16_t>(p.on_screen.x0 - p.wx), y = static_cast<std::int16_t>(p.on_screen.y0 - p.wy);
    const auto w = static_cast<std::uint16_t>(p.on_screen.x1 - p.on_screen.x0);
    const auto h = static_cast<std::uint16_t>(p.on_screen.y1 - p.on_screen.y0);
    if (plan.shm)
      answers[i].shm = xcb_shm_get_image(s.conn, p.window, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.seg.id,
                                         static_cast<std::uint32_t>(p.offset));
    else
      answers[i].wire = xcb_get_image(s.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, p.window, x, y, w, h, ~0u);
  }
}

// Waits for each copy in turn and paints it at once into `out`, or, with
// `tiles` instead, lists where in the segment each copy lies (without
// either, only waits). A piece whose copy failed (a window that went away
// or changed since the tree was read) is black; false when any did.
bool receive_and_paint(CaptureState& s, const Plan& plan, std::vector<Answer>& answers, RgbaFrame* out,
                       std::vector<PixelTile>* tiles = nullptr) {
  if (tiles) tiles->clear();
  if (plan.composed) {
    // The copies are done once any later answer is in; a failed one tells
    // as an error among the events.
    if (tiles) tiles->push_back(PixelTile{s.seg.addr, 0, 0, plan.w, plan.h});
    if (out) convert(s.seg.addr, stride_of(*s.root_layout, plan.w), *s.root_layout, plan.w, plan.h, out->rgba.data(),
                     out->width, 0, 0);
    return true;
  }
  if (out && !plan.covered) fill_black(*out, 0, 0, plan.w, plan.h);
  bool all = true;
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    const Piece& p = plan.pieces[i];
    const int w = static_cast<int>(p.on_screen.x1 - p.on_screen.x0), h = static_cast<int>(p.on_screen.y1 - p.on_screen.y0);
    const int ox = static_cast<int>(p.on_screen.x0 - plan.x), oy = static_cast<int>(p.on_screen.y0 - plan.y);
    const size_t stride = stride_of(p.layout, w);
    const std::uint8_t* src = nullptr;
    Reply<xcb_get_image_reply_t> data{nullptr, &std::free};
    if (p.black) {
    } else if (plan.shm) {
      if (reply(xcb_shm_get_image_reply(s.conn, answers[i].shm, nullptr))) src = s.seg.addr + p.offset;
    } else {
      data = reply(xcb_get_image_reply(s.conn, answers[i].wire, nullptr));
      if (data && static_cast<size_t>(xcb_get_image_data_length(data.get())) >= stride * static_cast<size_t>(h))
        src = xcb_get_image_data(data.get());
    }
    all &= p.black || src != nullptr;
    if (tiles && src) tiles->push_back(PixelTile{src, ox, oy, w, h});
    if (!out) continue;
    if (src) convert(src, stride, p.layout, w, h, out->rgba.data(), out->width, ox, oy);
    else fill_black(*out, ox, oy, w, h);
  }
  return all;
}

// The root window's pixels as they stand, our frames included: what the
// benchmark compares the composed picture with.
std::optional<std::string> copy_root(CaptureState& s, RgbaFrame& out, std::int32_t x, std::int32_t y) {
  auto root_geo = reply(xcb_get_geometry_reply(s.conn, xcb_get_geometry(s.conn, s.root), nullptr));
  if (!root_geo) return std::string("the screen copy failed");
  const Box want{x, y, std::int64_t{x} + out.width, std::int64_t{y} + out.height};
  const Box part = intersect(want, {0, 0, root_geo->width, root_geo->height});
  if (part.area() != want.area()) fill_black(out, 0, 0, out.width, out.height);
  if (part.empty()) return std::nullopt;
  Plan plan;
  plan.x = x, plan.y = y, plan.w = out.width, plan.h = out.height;
  plan.covered = true;
  Piece p;
  p.on_screen = part;
  p.window = s.root;
  auto layout = layout_of(s.conn, s.root_visual, root_geo->depth);
  if (!layout) return std::string("could not read the captured pixels");
  p.layout = *layout;
  const Shm shm = ensure_segment(s.seg, add_piece(plan, p, 0));
  if (shm == Shm::NoMemory) return std::string("could not allocate a capture surface");
  plan.shm = shm == Shm::Ready;
  s.plan->valid = false;  // the segment's room now belongs to this copy
  std::vector<Answer> answers;
  request_copies(s, plan, answers);
  if (!receive_and_paint(s, plan, answers, &out)) return std::string("the screen copy failed");
  return std::nullopt;
}

}  // namespace

namespace {

// The copy of a rectangle composed from the windows, painted into `out`; or,
// when `tiles` is given and every window's pixels lie in the segment in B,
// G, R, X order, left there with `*tiles` listing them and `*tiled` set.
std::optional<std::string> copy_rect(RgbaFrame& out, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                     CaptureSource source, std::vector<PixelTile>* tiles = nullptr,
                                     bool* tiled = nullptr) {
  // A screen larger than this does not exist; a request for more is a fault.
  constexpr std::int64_t kMaxPixels = std::int64_t{1} << 28;
  if (w <= 0 || h <= 0 || std::int64_t{w} * h > kMaxPixels) return std::string("could not allocate a capture surface");
  Display* d = x11::display();
  if (!d) return std::string("could not open a screen device context");
  CaptureState* sp = state_for(d);
  if (!sp || xcb_connection_has_error(sp->conn)) {
    if (sp) t_cap.owner = nullptr;  // open a fresh connection next time
    return std::string("could not open a screen device context");
  }
  CaptureState& s = *sp;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  if (source == CaptureSource::Root) return copy_root(s, out, x, y);

  // Copies a few seconds apart keep listening to the root; a copy after a
  // longer pause is taken afresh and stops listening until the next.
  const auto now = std::chrono::steady_clock::now();
  const bool frequent = now - s.last_copy < std::chrono::seconds(5);
  s.last_copy = now;
  listen_to_root(s, true);
  struct Quiet {
    CaptureState& s;
    bool frequent;
    ~Quiet() {
      if (!frequent) listen_to_root(s, false);
    }
  } quiet{s, frequent};

  Plan& plan = *s.plan;
  std::vector<Answer> answers;
  // A change the root told of while the copies were under way may have
  // moved what they read: the copy is taken again from a fresh plan. A
  // desktop that never holds still gets the third copy as it is.
  for (int attempt = 0;; ++attempt) {
    const bool moved = drain_changes(s);
    if (moved || !plan.valid || plan.x != x || plan.y != y || plan.w != w || plan.h != h) {
      if (auto e = make_plan(s, plan, x, y, w, h)) {
        plan.valid = false;
        return e;
      }
    }
    auto in_rows = [](const PixelLayout& l, int width) {
      return is_bgrx(l) && stride_of(l, width) == static_cast<size_t>(width) * 4;
    };
    const bool in_place =
        tiles && plan.shm &&
        (plan.composed ? in_rows(*s.root_layout, plan.w)
                       : std::all_of(plan.pieces.begin(), plan.pieces.end(), [&](const Piece& p) {
                           return p.black || in_rows(p.layout, static_cast<int>(p.on_screen.x1 - p.on_screen.x0));
                         }));
    // Whether a compositing manager still keeps every window's pixels,
    // asked in the same batch, after the copies: its answer also tells that
    // the copies onto the canvas are done.
    request_copies(s, plan, answers);
    auto cm = reply(xcb_get_selection_owner_reply(s.conn, xcb_get_selection_owner(s.conn, s.cm_selection), nullptr));
    const bool all = receive_and_paint(s, plan, answers, in_place ? nullptr : &out, in_place ? tiles : nullptr);
    const bool kept = s.xwayland || (cm && cm->owner != XCB_NONE);
    const bool stale = drain_changes(s, false) || !all || kept != plan.kept;
    if (stale) plan.valid = false;
    if (stale && attempt < 2) continue;
    if (tiled) *tiled = in_place;
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> capture_screen_rect_into(RgbaFrame& out, std::int32_t x, std::int32_t y, std::int32_t w,
                                                    std::int32_t h, CaptureSource source) {
  return copy_rect(out, x, y, w, h, source);
}

std::optional<std::string> capture_screen_rect_view(RgbaFrame& into, std::int32_t x, std::int32_t y, std::int32_t w,
                                                    std::int32_t h, const std::function<void(const PixelView&)>& look) {
  thread_local std::vector<PixelTile> tiles;
  bool tiled = false;
  if (auto e = copy_rect(into, x, y, w, h, CaptureSource::Windows, &tiles, &tiled)) return e;
  if (!tiled) {
    look(PixelView{into.rgba.data(), w, h, false});
  } else if (tiles.size() == 1 && tiles[0].width == w && tiles[0].height == h) {
    look(PixelView{tiles[0].pixels, w, h, true});
  } else {
    look(PixelView{nullptr, w, h, true, tiles});
  }
  return std::nullopt;
}

void frame_from_view(const PixelView& view, RgbaFrame& into) {
  if (view.pixels && view.pixels == into.rgba.data()) return;
  into.width = view.width;
  into.height = view.height;
  into.rgba.resize(static_cast<size_t>(view.width) * static_cast<size_t>(view.height) * 4);
  if (view.pixels) {
    const int n = view.width * view.height;
    if (view.bgrx)
      x11::bgrx_to_rgba(reinterpret_cast<const std::uint32_t*>(view.pixels), reinterpret_cast<std::uint32_t*>(into.rgba.data()), n);
    else
      std::memcpy(into.rgba.data(), view.pixels, static_cast<size_t>(n) * 4);
    return;
  }
  std::int64_t area = 0;
  for (const PixelTile& t : view.tiles) area += std::int64_t{t.width} * t.height;
  if (area != std::int64_t{view.width} * view.height) fill_black(into, 0, 0, view.width, view.height);
  for (const PixelTile& t : view.tiles)
    for (int r = 0; r < t.height; ++r)
      x11::bgrx_to_rgba(reinterpret_cast<const std::uint32_t*>(t.pixels + static_cast<size_t>(r) * t.width * 4),
                   reinterpret_cast<std::uint32_t*>(into.rgba.data()) + static_cast<size_t>(t.y + r) * view.width + t.x,
                   t.width);
}

}  // namespace tessivane::platform
