/* The floor: the least a GTK 3 + WebKitGTK 4.1 program with transparent
 * frames costs, to measure the program against on the same desktop in the
 * same run. One view (a 124 x 124 window, the size of the puck, showing a
 * blank page), or with "--five" five related views in five windows of the
 * program's sizes, of which only the first is shown; "--show-all" shows
 * every window once and hides all but the first again; "--show-each" shows
 * the others one at a time, each for 4 s, printing "floor shown <title>" and
 * "floor hidden <title>", and "floor shown-each" at the end.
 *
 * With "--pulse" the puck's page carries the program's no-server pulse
 * (pulse.html); with "--ring" the second window ("floor main", 460 x 760) is
 * shown too, its page an empty chrome box with the program's rune ring at
 * rest (ring.html); "--ring-wizard" is the same at the wizard's 600 x 690.
 * Either page holds only its look, so the program's same look is measured
 * against the least that look costs.
 *
 * With "--loop-probe" its loop carries the program's loop probe (the test
 * hook QVX_TEST_LOOP_PROBE): a tick every millisecond and, every 200 ms,
 * "[qvx-loop] <unix ms> <longest gap ms> <most busy ms>" on stderr, so what
 * holds a loop that runs nothing of ours is measured the same way.
 *
 * It prints "floor mapped <ms>" when the first window is mapped and
 * "floor loaded <ms>" once every view has finished loading, both counted
 * from the start of main. Its frames are composited and painted by the
 * processor, as the program's are. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>
#include <time.h>

#include "shell/gtk/kept_frame.h"

static const struct {
  const char *title;
  int width, height;
} kWindows[] = {
    {"floor puck", 124, 124}, {"floor main", 460, 760}, {"floor box", 420, 260},
    {"floor flyout", 360, 300}, {"floor snip", 800, 600},
};

static struct timespec g_start;
static int g_views, g_loaded, g_show_all, g_show_each;
static const char *g_pages[5];  // a page of the look in each window, or blank

static const char kBlank[] = "<!doctype html><html><body style='background:transparent'></body></html>";

// A page of bench/floor/, or NULL when it cannot be read.
static char *read_page(const char *name) {
  char *path = g_build_filename(FLOOR_PAGES_DIR, name, NULL), *text = NULL;
  if (!g_file_get_contents(path, &text, NULL, NULL)) fprintf(stderr, "floor: cannot read %s\n", path);
  g_free(path);
  return text;
}
static GtkWidget *g_windows[5];

static double elapsed_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - g_start.tv_sec) * 1e3 + (now.tv_nsec - g_start.tv_nsec) / 1e6;
}

static gboolean hide_others(gpointer unused) {
  (void)unused;
  for (int i = 1; i < g_views; i++) gtk_widget_hide(g_windows[i]);
  printf("floor shown-all\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

// One window shown, then hidden, then the next: a step every 4 s.
static gboolean show_next(gpointer unused) {
  (void)unused;
  static int step;
  const int i = 1 + step / 2;
  if (i >= g_views) {
    printf("floor shown-each\n");
    fflush(stdout);
    return G_SOURCE_REMOVE;
  }
  const int show = step % 2 == 0;
  if (show) gtk_widget_show(g_windows[i]);
  else gtk_widget_hide(g_windows[i]);
  printf("floor %s %s\n", show ? "shown" : "hidden", kWindows[i].title);
  fflush(stdout);
  step++;
  return G_SOURCE_CONTINUE;
}

static void on_load(WebKitWebView *view, WebKitLoadEvent ev, gpointer unused) {
  (void)view, (void)unused;
  if (ev != WEBKIT_LOAD_FINISHED) return;
  if (++g_loaded != g_views) return;
  printf("floor loaded %.1f\n", elapsed_ms());
  fflush(stdout);
  if (g_show_all) {
    for (int i = 1; i < g_views; i++) gtk_widget_show(g_windows[i]);
    g_timeout_add(1500, hide_others, NULL);
  }
  if (g_show_each) g_timeout_add(4000, show_next, NULL);
}

static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer unused) {
  (void)w, (void)e, (void)unused;
  static int once;
  if (!once++) {
    printf("floor mapped %.1f\n", elapsed_ms());
    fflush(stdout);
  }
  return FALSE;
}

// The tick and its report as the program's probe has them: the longest gap
// between two ticks, and the most processor time the loop's thread spent
// between two ticks.
static gint64 thread_cpu_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (gint64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}
static gint64 g_last, g_longest, g_reported, g_last_cpu, g_busiest;
static gboolean probe_tick(gpointer unused) {
  (void)unused;
  const gint64 cpu = thread_cpu_us(), t = g_get_monotonic_time();
  if (t - g_last > g_longest) g_longest = t - g_last;
  if (cpu - g_last_cpu > g_busiest) g_busiest = cpu - g_last_cpu;
  g_last = t;
  g_last_cpu = cpu;
  if (t - g_reported >= 200000) {
    fprintf(stderr, "[qvx-loop] %lld %.2f %.2f\n", (long long)(g_get_real_time() / 1000), g_longest / 1000.0,
            g_busiest / 1000.0);
    g_longest = g_busiest = 0;
    g_reported = t;
  }
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  clock_gettime(CLOCK_MONOTONIC, &g_start);
  g_views = 1;
  int main_width = kWindows[1].width, main_height = kWindows[1].height;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--five")) g_views = 5;
    if (!strcmp(argv[i], "--show-all")) g_show_all = 1;
    if (!strcmp(argv[i], "--show-each")) g_show_each = 1;
    if (!strcmp(argv[i], "--loop-probe")) {
      g_last = g_reported = g_get_monotonic_time();
      g_last_cpu = thread_cpu_us();
      g_timeout_add_full(G_PRIORITY_HIGH, 1, probe_tick, NULL, NULL);
    }
    if (!strcmp(argv[i], "--pulse") && !(g_pages[0] = read_page("pulse.html"))) return 1;
    const int wizard = !strcmp(argv[i], "--ring-wizard");
    if (wizard || !strcmp(argv[i], "--ring")) {
      if (!(g_pages[1] = read_page("ring.html"))) return 1;
      if (wizard) main_width = 600, main_height = 690;
    }
  }
  if (g_pages[1] && g_views < 2) g_views = 2;
  // The program's environment defaults (src/shell/gtk/app.cpp), so the two
  // compare pages, not environments: painting by the processor, the
  // software renderer on the compositor's thread alone, one collector
  // thread for the script heap, and the web process's allocator keeping a
  // frame's buffers.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  g_setenv("LP_NUM_THREADS", "0", FALSE);
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
  g_setenv("GLIBC_TUNABLES", "glibc.malloc.trim_threshold=8388608:glibc.malloc.mmap_threshold=4194304", FALSE);
  // The program stays off a session bus that is not there (a bench's bare
  // desktop): without this the floor alone would pay for starting one, and
  // for the accessibility bus it brings, on every cold start.
  const char *bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  char *socket = g_build_filename(g_get_user_runtime_dir(), "bus", NULL);
  if ((!bus || !*bus) && !g_file_test(socket, G_FILE_TEST_EXISTS)) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
  }
  g_free(socket);
  gtk_init(&argc, &argv);
  WebKitSettings *settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  WebKitWebView *first = NULL;
  for (int i = 0; i < g_views; i++) {
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_windows[i] = w;
    gtk_window_set_title(GTK_WINDOW(w), kWindows[i].title);
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    if (i == 1) gtk_window_set_default_size(GTK_WINDOW(w), main_width, main_height);
    else gtk_window_set_default_size(GTK_WINDOW(w), kWindows[i].width, kWindows[i].height);
    GdkVisual *v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w));
    if (v) gtk_widget_set_visual(w, v);
    gtk_widget_set_app_paintable(w, TRUE);
    draw_through_kept_frame(w);
    GtkWidget *view = first ? webkit_web_view_new_with_related_view(first) : webkit_web_view_new_with_settings(settings);
    if (!first) first = WEBKIT_WEB_VIEW(view);
    else webkit_web_view_set_settings(WEBKIT_WEB_VIEW(view), settings);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    gtk_container_add(GTK_CONTAINER(w), view);
    gtk_widget_show(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    g_signal_connect(w, "map-event", G_CALLBACK(on_map), NULL);
    g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_realize(w);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), g_pages[i] ? g_pages[i] : kBlank, "http://floor.invalid/");
    // The ring's window is shown beside the puck, as the panel or wizard is.
    if (i == 0 || (i == 1 && g_pages[1])) gtk_widget_show(w);
  }
  gtk_main();
  return 0;
}
