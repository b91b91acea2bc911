// The X11 side of a see-through window's cut, kept apart from the shell's
// other sources because Xlib's macros clash with ordinary names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/shape.h>

#include <vector>

namespace fenro::shell::detail {

// Sets the window's bounding shape on the X server itself. GDK is not asked:
// it leaves its last shape in force when the new one is empty, and a window
// it believes unshaped it paints whole, so what the cut hides is painted
// already when the cut grows. False when the window is not an X11 window.
bool set_x11_shape(GtkWidget* window, const cairo_region_t* region) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
  const int scale = gdk_window_get_scale_factor(gdk);
  std::vector<XRectangle> rects;
  for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rects.push_back({static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                     static_cast<unsigned short>(r.width * scale),
                     static_cast<unsigned short>(r.height * scale)});
  }
  // cairo keeps a region's rectangles in bands, top to bottom, left to right.
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0,
                          rects.data(), static_cast<int>(rects.size()), ShapeSet, YXBanded);
  return true;
}

bool hold_x11_server(GtkWidget* window, bool hold) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  if (hold) gdk_x11_display_grab(display);
  else gdk_x11_display_ungrab(display);  // flushes once the last hold goes
  return true;
}

bool x11_display(GdkDisplay* display) { return display && GDK_IS_X11_DISPLAY(display); }

}  // namespace fenro::shell::detail
