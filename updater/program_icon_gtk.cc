// SPDX-License-Identifier: Apache-2.0
#include "program_icon.h"

#include <gtk/gtk.h>

#include <cmath>

// Draws the icon off screen with cairo, then copies the pixels into a new pixbuf, which is why the
// surface can be destroyed before the return.
GdkPixbuf* CreateProgramIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // The shapes use a grid of 48 by 48 units; at size 96 each unit covers 2 pixels.
  cairo_scale(cr, size / 48.0, size / 48.0);
  // A blue rounded square with a white arrow pointing down into a tray.
  double r = 8;
  // Only the corners are drawn: cairo joins each arc to the one before with a straight side.
  cairo_new_sub_path(cr);
  cairo_arc(cr, 48 - r - 2, r + 2, r, -M_PI / 2, 0);
  cairo_arc(cr, 48 - r - 2, 48 - r - 2, r, 0, M_PI / 2);
  cairo_arc(cr, r + 2, 48 - r - 2, r, M_PI / 2, M_PI);
  cairo_arc(cr, r + 2, r + 2, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.13, 0.45, 0.82);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, 20, 9, 8, 16);
  cairo_fill(cr);
  cairo_move_to(cr, 12, 24);
  cairo_line_to(cr, 36, 24);
  cairo_line_to(cr, 24, 35);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_rectangle(cr, 10, 37, 28, 4);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return icon;
}
