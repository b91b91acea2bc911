// The X11 side of a see-through window's cut, kept apart from the shell's
// other sources because Xlib's macros clash with ordinary names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/shape.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <vector>

namespace fenro::shell::detail {

// Sets the window's bounding shape on the X server itself. GDK is not asked:
// it leaves its last shape in force when the new one is empty, and a window
// it believes unshaped it paints whole, so what the cut hides is painted
// already when the cut grows. False when the window is not an X11 window.
namespace {

// The region's rectangles in the window's pixels. cairo keeps them in
// bands, top to bottom, left to right.
std::vector<XRectangle> x11_rectangles(const cairo_region_t* region, int scale) {
  std::vector<XRectangle> rects;
  for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rects.push_back({static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                     static_cast<unsigned short>(r.width * scale),
                     static_cast<unsigned short>(r.height * scale)});
  }
  return rects;
}

}  // namespace

bool set_x11_shape(GtkWidget* window, const cairo_region_t* region) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
  std::vector<XRectangle> rects = x11_rectangles(region, gdk_window_get_scale_factor(gdk));
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0,
                          rects.data(), static_cast<int>(rects.size()), ShapeSet, YXBanded);
  return true;
}

// Damage reported through the server's DAMAGE extension itself: drawing in
// the window is clipped to its cut, so a part the cut has just left can
// never be painted again, and reported this way it still reaches every
// compositor watching the window, unclipped. Sent on GDK's own connection
// through XCB, which sends Xlib's pending requests (the cut) first.
bool damage_x11_window(GtkWidget* window, const cairo_region_t* region) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk) || cairo_region_is_empty(region)) return false;
  xcb_connection_t* c = XGetXCBConnection(GDK_WINDOW_XDISPLAY(gdk));
  // DamageAdd came with DAMAGE 1.1, regions with XFIXES 2; the server
  // accepts them once the client has named its versions. Each is asked
  // with the newest version XCB knows, as the toolkit's own libraries do,
  // since the server keeps the last one asked for the whole connection.
  // Asked once: the program has one display, used on its main thread only.
  static const bool can_add = [c] {
    auto* damage = xcb_damage_query_version_reply(
        c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr);
    auto* fixes = xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr);
    const bool ok = damage && fixes && (damage->major_version > 1 || damage->minor_version >= 1) &&
                    fixes->major_version >= 2;
    free(damage);
    free(fixes);
    return ok;
  }();
  if (!can_add) return false;
  std::vector<XRectangle> rects = x11_rectangles(region, gdk_window_get_scale_factor(gdk));
  std::vector<xcb_rectangle_t> boxes;
  for (const XRectangle& r : rects) boxes.push_back({r.x, r.y, r.width, r.height});
  const xcb_xfixes_region_t damaged = xcb_generate_id(c);
  xcb_xfixes_create_region(c, damaged, static_cast<uint32_t>(boxes.size()), boxes.data());
  xcb_damage_add(c, static_cast<xcb_drawable_t>(GDK_WINDOW_XID(gdk)), damaged);
  xcb_xfixes_destroy_region(c, damaged);
  xcb_flush(c);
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

// Xwayland names its outputs after itself ("XWAYLAND0"…), and GDK gives an
// X monitor its output's name as its model. (The server's own XWAYLAND
// extension came later than the Xwayland of Debian 12.)
bool xwayland_display(GdkDisplay* display) {
  if (!x11_display(display)) return false;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, i));
    if (model && g_str_has_prefix(model, "XWAYLAND")) return true;
  }
  return false;
}

}  // namespace fenro::shell::detail
