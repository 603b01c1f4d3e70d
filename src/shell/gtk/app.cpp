// The GTK application: frames, webviews, the event loop and window operations.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "config/icon.hpp"
#include "platform/platform.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/own_environment.hpp"
#include "platform/x11/session_bus.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/kept_frame.h"

namespace tessivane::shell {
namespace gtk {

AppSpec g_spec;
const config::AppConfiguration* g_config = nullptr;

namespace {
WebKitWebContext* g_context = nullptr;
WebKitWebView* g_first_view = nullptr;
std::atomic<bool> g_loop_running{false};
int g_exit_code = 0;
}  // namespace

std::map<std::string, Frame>& frames() {
  static std::map<std::string, Frame> all;
  return all;
}

Frame* find_frame(const std::string& label) {
  auto& all = frames();
  auto it = all.find(label);
  return it == all.end() ? nullptr : &it->second;
}

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  std::string label = static_cast<const char*>(data);
  RunEvent e;
  e.kind = RunEvent::Kind::CloseRequested;
  e.label = label;
  if (g_spec.on_run_event) g_spec.on_run_event(e);
  return e.refuse ? TRUE : FALSE;  // FALSE lets GTK destroy the window
}

void on_destroy(GtkWidget*, gpointer data) {
  frames().erase(static_cast<const char*>(data));
}

// The page learns of its own window's moves and resizes (the flyout holds off
// hiding itself while the player arranges it). GTK reports both as one
// configure event, often repeated unchanged; only real changes are sent.
struct Placement {
  int x = 0, y = 0, w = 0, h = 0;
  bool known = false;
};
std::map<std::string, Placement>& placements() {
  static std::map<std::string, Placement> all;
  return all;
}

gboolean on_configure(GtkWidget* w, GdkEventConfigure* ev, gpointer data) {
  const std::string label = static_cast<const char*>(data);
  const int s = std::max(1, gtk_widget_get_scale_factor(w));
  Placement now{ev->x * s, ev->y * s, ev->width * s, ev->height * s, true};
  Placement& was = placements()[label];
  const bool moved = !was.known || was.x != now.x || was.y != now.y;
  const bool resized = !was.known || was.w != now.w || was.h != now.h;
  was = now;
  if (moved) emit_to(label, "qvx:window-moved", Json{{"x", now.x}, {"y", now.y}});
  if (resized) emit_to(label, "qvx:window-resized", Json{{"width", now.w}, {"height", now.h}});
  return FALSE;  // GTK still lays the window out
}

// A window mapped again is placed anew by the window manager unless it names
// its position, and GTK names only the position it last asked for itself, not
// where a drag of the manager's or a clamp to the screen put the window. So a
// frame is moved while it is hidden: GTK asks for that place as the user's
// own at the next map, and the map handler below puts it back once if the
// manager placed it elsewhere anyway.
void move_frame(Frame& f, int x, int y) {
  if (gtk_widget_get_mapped(f.window)) {
    f.place_at_map.reset();
  } else {
    f.place_at_map = std::make_pair(x, y);
  }
  gtk_window_move(GTK_WINDOW(f.window), x, y);
}

void hide_frame(Frame& f) {
  GdkWindow* gw = gtk_widget_get_window(f.window);
  const bool mapped = gw && gtk_widget_get_mapped(f.window);
  int x = 0, y = 0;
  if (mapped) gdk_window_get_root_origin(gw, &x, &y);
  gtk_widget_hide(f.window);
  if (!mapped) return;
  // "Created centred" holds for the first showing only.
  gtk_window_set_position(GTK_WINDOW(f.window), GTK_WIN_POS_NONE);
  move_frame(f, x, y);
}

gboolean on_map(GtkWidget* w, GdkEvent*, gpointer data) {
  // The HTTP library loads once the first window is up: started with the
  // toolkit, its loading held the toolkit's own library loads up.
  static bool http_warmed = false;
  if (!http_warmed) warm_http();
  http_warmed = true;
  Frame* f = find_frame(static_cast<const char*>(data));
  if (!f || !f->place_at_map) return FALSE;
  const auto [x, y] = *f->place_at_map;
  f->place_at_map.reset();
  int nx = 0, ny = 0;
  gdk_window_get_root_origin(gtk_widget_get_window(w), &nx, &ny);
  // Once only: a desktop that keeps windows on the screen (a Wayland
  // compositor) moves it back, and that is where it stays.
  if (nx != x || ny != y) gtk_window_move(GTK_WINDOW(w), x, y);
  return FALSE;
}

// Local frames stay on the local page origin; links leave through open_url.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req);
    std::string origin = std::string(config::kPageOrigin) + "/";
    if (uri.rfind(origin, 0) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
             (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && answer_is_download(decision))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The pages share one web process. When it dies (a crash in the engine or
// the renderer, or the system's memory limit) every window goes blank and
// deaf; each page is loaded again, in a new process, and takes its state from
// the core as on a start. A page that dies again within a few seconds of its
// reload is left blank rather than started over and over.
constexpr gint64 kReloadSpacingUs = 5 * G_USEC_PER_SEC;
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* label = static_cast<const char*>(data);
  Frame* f = find_frame(label);
  if (!f) return;
  const gint64 now = g_get_monotonic_time();
  const bool again = f->last_reload_us && now - f->last_reload_us < kReloadSpacingUs;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  if (again) {
    std::fprintf(stderr, "[tessivane] the %s page's web process %s again right after its reload; left blank\n", label,
                 why);
    return;
  }
  std::fprintf(stderr, "[tessivane] the %s page's web process %s; loading the page again\n", label, why);
  f->last_reload_us = now;
  webkit_web_view_reload(view);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  Frame* f = find_frame(static_cast<const char*>(data));
  if (!f) return;
#ifdef TESSIVANE_TEST_HOOKS
  // QVX_TEST_LOADED=1: "[qvx-test-loaded] <label>" as each page finishes
  // loading, the moment the start-up bench's floor reports for its views; a
  // script's answer comes only once the web process has got to it.
  if (g_getenv("QVX_TEST_LOADED")) {
    std::printf("[qvx-test-loaded] %s\n", f->label.c_str());
    std::fflush(stdout);
  }
#endif
  maybe_run_test_script(*f);
}

// Every page is dark. The open list of a page's select is a toolkit window
// of ours, which page styles do not reach: the theme's dark variant keeps it
// in the pages' look and readable (a theme without one stays as it is). The
// variant is asked for when a list first opens, not at start: switching
// parses the whole theme again, about 50 ms before the first window could
// show, and nothing else of ours is drawn by the toolkit's theme.
gboolean on_show_option_menu(WebKitWebView*, WebKitOptionMenu*, GdkEvent*, GdkRectangle*, gpointer) {
  static bool dark = false;
  if (!dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  dark = true;
  return FALSE;  // the view opens the list itself
}

}  // namespace

void open_lists_in_dark(WebKitWebView* view) {
  g_signal_connect(view, "show-option-menu", G_CALLBACK(on_show_option_menu), nullptr);
}

namespace {

WebKitWebContext* make_context(const config::AppConfiguration& c) {
  WebKitWebContext* ctx = new_web_context(c.folders.local_data + "/webview");
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(ctx);
  return ctx;
}

// Turns one of the engine's named features on or off; a name this version
// does not know changes nothing.
void set_feature(WebKitSettings* s, const char* identifier, bool on) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), identifier) == 0) webkit_settings_set_feature_enabled(s, f, on);
  }
  webkit_feature_list_unref(all);
}

WebKitSettings* make_settings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  // Composited: each frame of a transparent page starts from transparent
  // pixels. The webview's non-composited path keeps one picture and blends
  // every update over it, so whatever a page stops showing stays on the
  // screen until the window is resized.
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // A scrolling pane on a layer of its own is composed again for every frame
  // of any moving look in its window (the rune ring twinkles around the
  // panel's), which without a graphics card is most of what that frame
  // costs. Painted with its page instead, it costs a repaint only when it
  // scrolls.
  set_feature(s, "AsyncOverflowScrolling", false);
  return s;
}

// The default window icon, shared by every frame; made once from the raw
// pixels (which outlive it), so nothing is decoded.
GdkPixbuf* window_icon() {
  static GdkPixbuf* icon = [] {
    const config::RgbaImage& img = config::default_window_icon();
    return gdk_pixbuf_new_from_data(img.rgba, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4,
                                    nullptr, nullptr);
  }();
  return icon;
}

void create_frame(const config::WindowDefinition& d, WebKitSettings* settings) {
  Frame f;
  f.label = d.label;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  f.window = w;
  gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
  gtk_window_set_icon(GTK_WINDOW(w), window_icon());
  gtk_window_set_decorated(GTK_WINDOW(w), d.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(w), d.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), d.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), d.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(w), d.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), d.focus);
  gtk_window_set_deletable(GTK_WINDOW(w), d.closable);
  gtk_window_set_default_size(GTK_WINDOW(w), static_cast<int>(d.width), static_cast<int>(d.height));
  GdkGeometry geo{};
  int hints = 0;
  if (d.min_width || d.min_height) {
    geo.min_width = static_cast<int>(d.min_width.value_or(0));
    geo.min_height = static_cast<int>(d.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (!d.resizable) {
    // A fixed frame: the manager offers no edge to drag.
    geo.min_width = geo.max_width = static_cast<int>(d.width);
    geo.min_height = geo.max_height = static_cast<int>(d.height);
    hints |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &geo, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(GTK_WINDOW(w), d.resizable);
  if (d.center) gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  if (d.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w);
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, v);
    gtk_widget_set_app_paintable(w, TRUE);
    draw_through_kept_frame(w);
  }
  if (d.x && d.y) gtk_window_move(GTK_WINDOW(w), static_cast<int>(*d.x), static_cast<int>(*d.y));

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  install_page_bridge(ucm, d.label);
  install_font_stacks(ucm);
  GObject* obj = g_first_view
                     ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", g_first_view,
                                             "user-content-manager", ucm, "settings", settings, nullptr))
                     : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context, "user-content-manager",
                                             ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  f.view = WEBKIT_WEB_VIEW(obj);
  if (!g_first_view) g_first_view = f.view;
  GdkRGBA clear{0, 0, 0, d.transparent ? 0.0 : 1.0};
  webkit_web_view_set_background_color(f.view, &clear);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(f.view));
  // A fixed frame takes its size from its content's request.
  if (!d.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(f.view), static_cast<int>(d.width), static_cast<int>(d.height));
  gtk_widget_show(GTK_WIDGET(f.view));

  // The label outlives the window: it is one of the configuration's strings.
  gpointer label_ptr = const_cast<char*>(d.label.c_str());
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), label_ptr);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), label_ptr);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), label_ptr);
  g_signal_connect(w, "map-event", G_CALLBACK(on_map), label_ptr);
  g_signal_connect(f.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  open_lists_in_dark(f.view);
  g_signal_connect(f.view, "load-changed", G_CALLBACK(on_load_changed), label_ptr);
  g_signal_connect(f.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), label_ptr);

  gtk_widget_realize(w);  // a native handle exists from now on, shown or not
  frames()[d.label] = f;
  std::string uri = std::string(config::kPageOrigin) + "/" + d.url;
  webkit_web_view_load_uri(f.view, uri.c_str());
  if (d.visible) gtk_widget_show(w);
}

// A monitor unplugged or a mode switched: GDK has read the new monitors
// when it tells us.
void on_monitors_changed(GdkScreen*, gpointer) {
  if (g_spec.on_monitors_changed) g_spec.on_monitors_changed();
}

gboolean run_setup(gpointer) {
  if (g_spec.on_setup) g_spec.on_setup();
  return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void exit_cleanup() {
  release_tray();
  release_single_instance();
}

}  // namespace
}  // namespace gtk

using namespace gtk;

const config::AppConfiguration& configuration() { return *g_config; }

void exit_app(int code) {
  g_exit_code = code;
  if (g_loop_running) {
    g_idle_add(quit_loop, nullptr);
    return;
  }
  exit_cleanup();
  std::fflush(nullptr);
  _exit(code);
}

#ifdef TESSIVANE_TEST_HOOKS
// QVX_TEST_LOOP_PROBE=1: a tick on the loop every millisecond; every 200 ms
// the longest gap between two ticks and the most processor time the loop's
// thread spent between two ticks go to stderr as
// "[qvx-loop] <unix ms> <longest gap ms> <most busy ms>", for the benchmark
// that measures how long work holds the loop. On a busy machine the gap also
// holds the time the thread waited for a processor; the busy time does not.
static gint64 thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<gint64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
static void start_loop_probe() {
  if (!g_getenv("QVX_TEST_LOOP_PROBE")) return;
  struct Probe {
    gint64 last = 0, longest = 0, reported = 0, last_cpu = 0, busiest = 0;
  };
  static Probe p;
  p.last = p.reported = g_get_monotonic_time();
  p.last_cpu = thread_cpu_us();
  g_timeout_add_full(
      G_PRIORITY_HIGH, 1,
      [](gpointer) -> gboolean {
        const gint64 cpu = thread_cpu_us();
        const gint64 t = g_get_monotonic_time();
        p.longest = std::max(p.longest, t - p.last);
        p.busiest = std::max(p.busiest, cpu - p.last_cpu);
        p.last = t;
        p.last_cpu = cpu;
        if (t - p.reported >= 200000) {
          std::fprintf(stderr, "[qvx-loop] %lld %.2f %.2f\n", static_cast<long long>(g_get_real_time() / 1000),
                       static_cast<double>(p.longest) / 1000.0, static_cast<double>(p.busiest) / 1000.0);
          p.longest = p.busiest = 0;
          p.reported = t;
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr);
}
#endif

int run(AppSpec spec, const config::AppConfiguration& config, int argc, char** argv) {
  g_spec = std::move(spec);
  g_config = &config;
  // Everything the program writes under its folders is the user's alone.
  ::umask(077);

  // The guard decides before anything of this process's own appears.
  if (!claim_single_instance(config.identity.identifier, argc, argv)) return 0;
  begin_font_stacks();

  // Frames are placed in physical pixels through X; run on X11 even under a
  // Wayland session (XWayland).
  gdk_set_allowed_backends("x11");
  platform::x11::keep_off_session_bus();
  platform::x11::prepare_process();
  GError* err = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &err)) {
    std::fprintf(stderr, "error while building Tessivane: %s\n",
                 err ? err->message : "cannot open the display");
    if (err) g_error_free(err);
    release_single_instance();
    return 101;
  }
  platform::x11::install_error_handler();
  g_set_prgname("tessivane");
  g_set_application_name(config.identity.product_name.c_str());

  // Pages are still painted by the processor, as before compositing was on;
  // only the composition of the finished layers changes. Painting on the
  // graphics card costs a software-rendered X server (and the memory of its
  // renderer) far more. A user's own choice in the environment stands.
  platform::x11::set_own_default("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
  // Without a graphics card the layers are composed by Mesa's software
  // renderer, which by default hands each frame to one thread per core and
  // wakes them all for it; our windows are small, and the compositor's own
  // thread composes a frame for less. With one helper thread the web
  // process's heap was seen corrupted under the lock toggles; composing on
  // the compositor's thread alone it was not. A graphics card's driver does
  // not read this.
  platform::x11::set_own_default("LP_NUM_THREADS", "0");
  // The pages' script heap is small: one marker collects it, where the
  // default starts a helper thread per core for each collection (one every
  // 20 s or so at rest) and has them spin while they wait for work.
  platform::x11::set_own_default("JSC_numberOfGCMarkers", "1");
  // The web process composes each frame in a buffer that its allocator
  // takes from the system and, once freed at the top of the heap, gives back
  // again, so every frame faulted in fresh pages (about 2.4 MB for the
  // panel's). Free memory up to 8 MiB stays at a heap's top. Naming a trim
  // threshold also stops glibc raising its mmap threshold as it goes, which
  // left every block from 128 KiB up to a mapping of its own, faulted in
  // anew each time (every page loaded about 160 ms later); blocks under
  // 4 MiB come from the heap, as the raised threshold had them. The variable
  // is read when a process starts, so only the processes started from here
  // see it. A user's own tunables stand.
  platform::x11::set_own_default("GLIBC_TUNABLES",
                                 "glibc.malloc.trim_threshold=8388608:glibc.malloc.mmap_threshold=4194304");
  g_context = make_context(config);
  WebKitSettings* settings = make_settings();
  for (const auto& d : config.windows)
    if (d.create) create_frame(d, settings);
  g_object_unref(settings);

  // The set-up step runs on the loop's thread before anything queued for the
  // loop (a second launch's hand-over, a page call) can run.
  g_loop_running = true;
  GdkScreen* screen = gdk_screen_get_default();
  g_signal_connect(screen, "monitors-changed", G_CALLBACK(on_monitors_changed), nullptr);
  g_signal_connect(screen, "size-changed", G_CALLBACK(on_monitors_changed), nullptr);
  run_setup(nullptr);
#ifdef TESSIVANE_TEST_HOOKS
  start_loop_probe();
#endif
  gtk_main();
  g_loop_running = false;

  RunEvent e;
  e.kind = RunEvent::Kind::ExitRequested;
  if (g_spec.on_run_event) g_spec.on_run_event(e);
  exit_cleanup();
  // Worker threads (watcher, tasks) may still run; end without unwinding
  // static state underneath them.
  std::fflush(nullptr);
  _exit(g_exit_code);
}

// ---- windows -----------------------------------------------------------------

bool has_window(const std::string& label) {
  return on_loop<bool>([&] { return find_frame(label) != nullptr; });
}

std::vector<std::string> window_labels() {
  return on_loop<std::vector<std::string>>([] {
    std::vector<std::string> out;
    for (auto& [k, v] : frames()) out.push_back(k);
    return out;
  });
}

std::optional<platform::NativeHandle> native_handle(const std::string& label) {
  return on_loop<std::optional<platform::NativeHandle>>([&]() -> std::optional<platform::NativeHandle> {
    Frame* f = find_frame(label);
    if (!f) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(f->window);
    if (!gw) return std::nullopt;
    // What the loop asked of the window so far reaches the server before the
    // caller works on the handle over its own connection (pin_topmost).
    gdk_display_flush(gdk_window_get_display(gw));
    return static_cast<platform::NativeHandle>(GDK_WINDOW_XID(gw));
  });
}

std::optional<bool> is_visible(const std::string& label) {
  return on_loop<std::optional<bool>>([&]() -> std::optional<bool> {
    Frame* f = find_frame(label);
    if (!f) return std::nullopt;
    return gtk_widget_get_visible(f->window) != FALSE;
  });
}

std::optional<bool> is_minimized(const std::string& label) {
  return on_loop<std::optional<bool>>([&]() -> std::optional<bool> {
    Frame* f = find_frame(label);
    if (!f) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(f->window);
    if (!gw) return false;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::optional<double> scale_factor(const std::string& label) {
  return on_loop<std::optional<double>>([&]() -> std::optional<double> {
    Frame* f = find_frame(label);
    if (!f) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(f->window));
  });
}

std::optional<WindowPlace> window_place(const std::string& label) {
  // GDK's connection is the loop's alone, so the flush (moves GTK has queued
  // reach the server before we ask) happens there, with the handle question.
  auto h = on_loop<std::optional<platform::NativeHandle>>([&] {
    auto handle = native_handle(label);
    if (handle) gdk_display_flush(gdk_display_get_default());
    return handle;
  });
  if (!h) return std::nullopt;
  auto rect = platform::window_rect(*h);
  if (!rect) return std::nullopt;
  return WindowPlace{*h, *rect};
}

std::optional<platform::Rect> window_rect(const std::string& label) {
  auto place = window_place(label);
  if (!place) return std::nullopt;
  return place->rect;
}

std::optional<platform::Monitor> current_monitor(const std::string& label) {
  auto r = window_rect(label);
  if (!r) return platform::primary_monitor();
  if (auto m = platform::monitor_at(r->x + r->w / 2, r->y + r->h / 2)) return m;
  if (auto m = platform::monitor_at(r->x, r->y)) return m;
  return platform::primary_monitor();
}

namespace {
// Switches are handed to the loop without waiting.
bool switch_frame(const std::string& label, std::function<void(Frame&)> fn) {
  auto run = [label, fn = std::move(fn)] {
    if (Frame* f = find_frame(label)) fn(*f);
  };
  if (on_main_thread()) {
    if (!find_frame(label)) return false;
    run();
    return true;
  }
  post_to_main(std::move(run));
  return true;
}
}  // namespace

bool show(const std::string& label) {
  return switch_frame(label, [](Frame& f) { gtk_widget_show(f.window); });
}
bool hide(const std::string& label) {
  return switch_frame(label, [](Frame& f) { hide_frame(f); });
}
bool unminimize(const std::string& label) {
  return switch_frame(label, [](Frame& f) { gtk_window_deiconify(GTK_WINDOW(f.window)); });
}
bool minimize(const std::string& label) {
  return switch_frame(label, [](Frame& f) { gtk_window_iconify(GTK_WINDOW(f.window)); });
}
bool set_always_on_top(const std::string& label, bool on) {
  return switch_frame(label, [on](Frame& f) { gtk_window_set_keep_above(GTK_WINDOW(f.window), on); });
}
bool set_focus(const std::string& label) {
  return switch_frame(label, [](Frame& f) { gtk_window_present(GTK_WINDOW(f.window)); });
}
bool set_position_logical(const std::string& label, double x, double y) {
  return switch_frame(label, [x, y](Frame& f) {
    move_frame(f, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  });
}
bool set_position_physical(const std::string& label, std::int32_t x, std::int32_t y) {
  return switch_frame(label, [x, y](Frame& f) {
    int s = gtk_widget_get_scale_factor(f.window);
    if (s <= 0) s = 1;
    move_frame(f, x / s, y / s);
  });
}
bool set_size_physical(const std::string& label, std::uint32_t w, std::uint32_t h) {
  return switch_frame(label, [w, h](Frame& f) {
    int s = gtk_widget_get_scale_factor(f.window);
    if (s <= 0) s = 1;
    int lw = std::max<int>(1, static_cast<int>(w) / s), lh = std::max<int>(1, static_cast<int>(h) / s);
    const config::WindowDefinition* d = config::find_window(*g_config, f.label);
    if (d ? !d->resizable : !gtk_window_get_resizable(GTK_WINDOW(f.window))) {
      GdkGeometry geo{};
      geo.min_width = geo.max_width = lw;
      geo.min_height = geo.max_height = lh;
      gtk_window_set_geometry_hints(GTK_WINDOW(f.window), nullptr, &geo,
                                    static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      gtk_widget_set_size_request(gtk_bin_get_child(GTK_BIN(f.window)), lw, lh);
      // A non-resizable GTK window takes its webview's natural size, which is
      // the laid-out page's, so it never shrinks below its last size. Sized by
      // the core, it is left to the requested size; the equal minimum and
      // maximum still keep the user from resizing it.
      gtk_window_set_resizable(GTK_WINDOW(f.window), TRUE);
    }
    gtk_window_resize(GTK_WINDOW(f.window), lw, lh);
  });
}

namespace {
// A physical live rectangle as the logical one GDK shapes with: every logical
// pixel it touches (floor of the start, ceiling of the end, so nothing
// clickable is lost), cut to the window. The cut also keeps the values inside
// X's 16-bit protocol coordinates, where a far-off rectangle would wrap
// around onto the window. Computed in 64 bits: x + w may overflow 32.
std::optional<cairo_rectangle_int_t> logical_live(const platform::Rect& r, int scale, int width, int height) {
  if (r.w <= 0 || r.h <= 0) return std::nullopt;
  auto floor_div = [scale](std::int64_t v) { return v >= 0 ? v / scale : -((-v + scale - 1) / scale); };
  auto ceil_div = [&](std::int64_t v) { return -floor_div(-v); };
  std::int64_t x0 = std::max<std::int64_t>(0, floor_div(r.x));
  std::int64_t y0 = std::max<std::int64_t>(0, floor_div(r.y));
  std::int64_t x1 = std::min<std::int64_t>(width, ceil_div(static_cast<std::int64_t>(r.x) + r.w));
  std::int64_t y1 = std::min<std::int64_t>(height, ceil_div(static_cast<std::int64_t>(r.y) + r.h));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return cairo_rectangle_int_t{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                               static_cast<int>(y1 - y0)};
}
}  // namespace

bool set_click_through(const std::string& label, bool passthrough, const std::vector<platform::Rect>& live) {
  return switch_frame(label, [passthrough, live](Frame& f) {
    GdkWindow* gw = gtk_widget_get_window(f.window);
    if (!gw) return;
    if (!passthrough) {
      gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
      return;
    }
    int s = gtk_widget_get_scale_factor(f.window);
    if (s <= 0) s = 1;
    const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
    std::vector<cairo_rectangle_int_t> cut;
    cut.reserve(live.size());
    for (const auto& r : live)
      if (auto c = logical_live(r, s, width, height)) cut.push_back(*c);
    // One call for the whole list: adding rectangles one by one is quadratic.
    cairo_region_t* region = cairo_region_create_rectangles(cut.data(), static_cast<int>(cut.size()));
    gdk_window_input_shape_combine_region(gw, region, 0, 0);
    cairo_region_destroy(region);
  });
}

bool close_window(const std::string& label) {
  return switch_frame(label, [](Frame& f) { gtk_widget_destroy(f.window); });
}

// ---- events ---------------------------------------------------------------------

namespace {
void deliver(Frame& f, const std::string& text) {
  if (!f.local || !f.view) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "m", "s", text.c_str());
  // WebKit only borrows the arguments and never sinks a floating variant:
  // we own it and release it ourselves, or every event leaks its text.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(f.view, "if (window.__QVX__) window.__QVX__.__deliver(m);", -1,
                                                  args, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
}
std::string event_text(const std::string& event, const Json& payload) {
  return Json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

void emit(const std::string& event, const Json& payload) {
  std::string text = event_text(event, payload);
  auto run = [text] {
    for (auto& [label, f] : frames()) deliver(f, text);
  };
  if (on_main_thread()) run();
  else post_to_main(run);
}

void emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::string text = event_text(event, payload);
  auto run = [label, text] {
    if (Frame* f = find_frame(label)) deliver(*f, text);
  };
  if (on_main_thread()) run();
  else post_to_main(run);
}

}  // namespace tessivane::shell
