/* See-through frames drawn through a picture each keeps in its own memory,
 * put on the window in one flush. The toolkit's double buffering had the
 * X server make a fresh window-sized pixmap for every frame, and the
 * webview's frame went into it through a second one: two allocations a
 * frame in the server, which under Xvfb gave both back to the system each
 * time. Kept here, a frame costs the server neither, and the window never
 * shows a half-drawn frame. Plain C, so the bench's floor program
 * (bench/floor/floor.c) draws its frames the same way. */
#pragma once
#include <gtk/gtk.h>
#include <math.h>

#include "shell/gtk/kept_pixels.h"
#include "shell/gtk/kept_tiles.h"

#define KEPT_FRAME_KEY "kept-frame"

/* The picture of a frame, and a copy of what the window was last given from
 * it: comparing the two, only the tiles a frame changed go to the window.
 * The webview has the whole window drawn for every frame, however little
 * changed (a twinkling rune, a breathing puck); sent whole, each frame had
 * the X server copy the whole window and the compositing manager compose it
 * again. */
typedef struct {
  cairo_surface_t *picture;
  KeptPixels shown; /* no data until the window was first given the picture */
} KeptFrame;

static const cairo_user_data_key_t kept_picture_pixels = {0};
static inline void kept_picture_pixels_free(void *p) {
  kept_pixels_free((KeptPixels *)p);
  g_free(p);
}

/* A picture over pixels of its own, freed with its last reference; the
 * usual image surface where no memory is left for them (it fails alike). */
static inline cairo_surface_t *kept_picture_new(int width, int height) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  KeptPixels *px = g_new0(KeptPixels, 1);
  *px = kept_pixels_new((size_t)stride * (size_t)height);
  if (px->data) {
    cairo_surface_t *s = cairo_image_surface_create_for_data(px->data, CAIRO_FORMAT_ARGB32, width, height, stride);
    if (cairo_surface_set_user_data(s, &kept_picture_pixels, px, kept_picture_pixels_free) == CAIRO_STATUS_SUCCESS)
      return s;
    cairo_surface_destroy(s);
    kept_pixels_free(px);
  }
  g_free(px);
  return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
}

static inline void kept_frame_free(gpointer p) {
  KeptFrame *k = (KeptFrame *)p;
  cairo_surface_destroy(k->picture);
  kept_pixels_free(&k->shown);
  g_free(k);
}

/* The frame's picture at the window's size and scale, made anew when either changed. */
static inline KeptFrame *kept_frame_of(GtkWidget *window) {
  const int scale = gtk_widget_get_scale_factor(window);
  const int width = gtk_widget_get_allocated_width(window) * scale;
  const int height = gtk_widget_get_allocated_height(window) * scale;
  KeptFrame *kept = (KeptFrame *)g_object_get_data(G_OBJECT(window), KEPT_FRAME_KEY);
  if (kept && cairo_image_surface_get_width(kept->picture) == width &&
      cairo_image_surface_get_height(kept->picture) == height)
    return kept;
  kept = g_new0(KeptFrame, 1);
  kept->picture = kept_picture_new(width, height);
  cairo_surface_set_device_scale(kept->picture, scale, scale);
  g_object_set_data_full(G_OBJECT(window), KEPT_FRAME_KEY, kept, kept_frame_free);
  return kept;
}

/* The window's draw: what is to be drawn is cleared in the picture, the
 * view draws itself into it, and the tiles that changed go onto the window.
 * Only where a compositing manager keeps each window's pixels may the rest
 * be left as it is on the window: without one, a draw also repaints what
 * another window uncovered, which the picture cannot tell from unchanged. */
static inline gboolean kept_frame_draw(GtkWidget *window, cairo_t *cr, gpointer unused) {
  (void)unused;
  KeptFrame *kept = kept_frame_of(window);
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  cairo_t *into = cairo_create(kept->picture);
  cairo_rectangle(into, x1, y1, x2 - x1, y2 - y1);
  cairo_clip(into);
  cairo_set_operator(into, CAIRO_OPERATOR_CLEAR);
  cairo_paint(into);
  cairo_set_operator(into, CAIRO_OPERATOR_OVER);
  GtkWidget *view = gtk_bin_get_child(GTK_BIN(window));
  if (view) gtk_container_propagate_draw(GTK_CONTAINER(window), view, into);
  cairo_destroy(into);
  cairo_surface_flush(kept->picture);

  double device_scale;
  cairo_surface_get_device_scale(kept->picture, &device_scale, NULL);
  const int scale = (int)device_scale;
  const int width = cairo_image_surface_get_width(kept->picture);
  const int height = cairo_image_surface_get_height(kept->picture);
  const gboolean kept_by_manager = gdk_screen_is_composited(gtk_widget_get_screen(window));
  cairo_set_source_surface(cr, kept->picture, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (kept_by_manager && kept->shown.data) {
    cairo_region_t *changed = cairo_region_create();
    kept_tiles_changed(cairo_image_surface_get_data(kept->picture), kept->shown.data,
                       cairo_image_surface_get_stride(kept->picture), MAX(0, (int)floor(x1 * scale)),
                       MAX(0, (int)floor(y1 * scale)), MIN(width, (int)ceil(x2 * scale)),
                       MIN(height, (int)ceil(y2 * scale)), scale, changed);
    /* One rectangle at a time: under a clip of several, cairo sends the
     * window their whole extent. */
    for (int i = 0; i < cairo_region_num_rectangles(changed); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(changed, i, &r);
      cairo_save(cr);
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_clip(cr);
      cairo_paint(cr);
      cairo_restore(cr);
    }
    cairo_region_destroy(changed);
  } else {
    if (kept_by_manager) {
      /* The first draw of this picture goes whole; the copy starts from it. */
      const size_t bytes = (size_t)cairo_image_surface_get_stride(kept->picture) * height;
      const unsigned char *drawn = cairo_image_surface_get_data(kept->picture);
      kept->shown = kept_pixels_new(bytes);
      if (kept->shown.data && drawn) memcpy(kept->shown.data, drawn, bytes);
      else kept_pixels_free(&kept->shown); /* no copy: the next draw goes whole too */
    }
    cairo_paint(cr);
  }
  /* Drawing that is not double-buffered is not flushed at the frame's end. */
  cairo_surface_flush(cairo_get_target(cr));
  gdk_display_flush(gtk_widget_get_display(window));
  return TRUE;
}

/* A hidden frame keeps no picture. */
static inline void kept_frame_drop(GtkWidget *window, gpointer unused) {
  (void)unused;
  g_object_set_data(G_OBJECT(window), KEPT_FRAME_KEY, NULL);
}

/* A compositing manager that comes or goes leaves the window's pixels
 * unknown: the next draw goes whole. */
static inline void kept_frame_forget_shown(GdkScreen *screen, gpointer window) {
  (void)screen;
  KeptFrame *kept = (KeptFrame *)g_object_get_data(G_OBJECT(window), KEPT_FRAME_KEY);
  if (!kept) return;
  kept_pixels_free(&kept->shown);
  gtk_widget_queue_draw(GTK_WIDGET(window));
}

/* From now on the window (a transparent frame holding one view) is drawn
 * through its kept picture. */
static inline void draw_through_kept_frame(GtkWidget *window) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_set_double_buffered(window, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(window, "draw", G_CALLBACK(kept_frame_draw), NULL);
  g_signal_connect(window, "unmap", G_CALLBACK(kept_frame_drop), NULL);
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(kept_frame_forget_shown),
                          window, (GConnectFlags)0);
}
