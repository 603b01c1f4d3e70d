/* See-through frames drawn through a picture each keeps in its own memory,
 * put on the window in one request. The toolkit's double buffering had the
 * X server make a fresh window-sized pixmap for every frame, and the
 * webview's frame went into it through a second one: two allocations a
 * frame in the server, which under Xvfb gave both back to the system each
 * time. Kept here, a frame costs the server neither, and the window never
 * shows a half-drawn frame. Plain C, so the bench's floor program
 * (bench/floor/floor.c) draws its frames the same way. */
#pragma once
#include <gtk/gtk.h>

#define KEPT_FRAME_KEY "kept-frame"

/* The frame's picture at the window's size and scale, made anew when either changed. */
static inline cairo_surface_t *kept_frame_picture(GtkWidget *window) {
  const int scale = gtk_widget_get_scale_factor(window);
  const int width = gtk_widget_get_allocated_width(window) * scale;
  const int height = gtk_widget_get_allocated_height(window) * scale;
  cairo_surface_t *kept = (cairo_surface_t *)g_object_get_data(G_OBJECT(window), KEPT_FRAME_KEY);
  if (kept && cairo_image_surface_get_width(kept) == width && cairo_image_surface_get_height(kept) == height)
    return kept;
  kept = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_set_device_scale(kept, scale, scale);
  g_object_set_data_full(G_OBJECT(window), KEPT_FRAME_KEY, kept, (GDestroyNotify)cairo_surface_destroy);
  return kept;
}

/* The window's draw: what is to be drawn is cleared in the picture, the
 * view draws itself into it, and that part goes onto the window whole. */
static inline gboolean kept_frame_draw(GtkWidget *window, cairo_t *cr, gpointer unused) {
  (void)unused;
  cairo_surface_t *kept = kept_frame_picture(window);
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  cairo_t *into = cairo_create(kept);
  cairo_rectangle(into, x1, y1, x2 - x1, y2 - y1);
  cairo_clip(into);
  cairo_set_operator(into, CAIRO_OPERATOR_CLEAR);
  cairo_paint(into);
  cairo_set_operator(into, CAIRO_OPERATOR_OVER);
  GtkWidget *view = gtk_bin_get_child(GTK_BIN(window));
  if (view) gtk_container_propagate_draw(GTK_CONTAINER(window), view, into);
  cairo_destroy(into);
  cairo_surface_flush(kept);
  cairo_set_source_surface(cr, kept, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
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

/* From now on the window (a transparent frame holding one view) is drawn
 * through its kept picture. */
static inline void draw_through_kept_frame(GtkWidget *window) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_set_double_buffered(window, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(window, "draw", G_CALLBACK(kept_frame_draw), NULL);
  g_signal_connect(window, "unmap", G_CALLBACK(kept_frame_drop), NULL);
}
