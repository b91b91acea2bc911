// The shell's windows and main loop: App, Window and run(), the windows'
// geometry, navigation and signals, and the queue of work for the main thread.
#include "app/shell/shell.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/shell/shell_internal.h"
#include "fenro-core/log.h"

namespace fenro::shell {

namespace detail {

namespace {

constexpr const char* kTarget = "fenro::shell";
constexpr const char* kScheme = "fenro";
constexpr const char* kChannel = "fenro";

}  // namespace

void Core::post(std::function<void()> fn) {
  if (exit_requested.load() && !running.load()) return;
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(fn));
    if (!wake_pending) wake = wake_pending = true;
  }
  if (wake) {
    // An idle source, never g_main_context_invoke: from a thread that could
    // acquire the default context, invoke would run the call right there.
    auto* self = new std::shared_ptr<Core>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<Core>*>(data))->drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); });
  }
}

void Core::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch.swap(queue);
    wake_pending = false;
  }
  for (auto& fn : batch) {
    if (!running.load()) return;  // the shell has exited: drop the rest
    try {
      fn();
    } catch (const std::exception& e) {
      log::error(kTarget, "main-thread task failed: {}", e.what());
    }
  }
}

bool Core::granted(std::string_view label) const {
  for (std::string_view g : config.granted_windows)
    if (!g.empty() && g == label) return true;
  return false;
}

void free_window_ref(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }

ReloadGuard::Clock::duration ReloadGuard::delay(Clock::time_point now) {
  while (!reloads_.empty() && now - reloads_.front() >= kSpan) reloads_.pop_front();
  if (reloads_.size() < kMost) return Clock::duration::zero();
  return reloads_[reloads_.size() - kMost] + kSpan - now;
}

namespace {

// --- navigation ----------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (is_own_page(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log::warn(kTarget, "refused navigation to {}", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      log::warn(kTarget, "refused a new window");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// --- geometry ------------------------------------------------------------------

void apply_functions(WindowState& ws) {
  if (!ws.window) return;
  GdkWindow* gdk = gtk_widget_get_window(ws.window);
  if (!gdk) return;
  int fns = GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE;
  if (ws.resizable) fns |= GDK_FUNC_RESIZE;
  if (ws.resizable && ws.maximizable) fns |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(fns));
}

void apply_input_shape(WindowState& ws) {
  if (!ws.window || !gtk_widget_get_realized(ws.window)) return;
  if (ws.ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(ws.window, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(ws.window, nullptr);
  }
}

// The window's GDK window while it is shown, else null.
GdkWindow* on_screen(WindowState& ws) {
  if (!ws.window || !gtk_widget_get_mapped(ws.window)) return nullptr;
  return gtk_widget_get_window(ws.window);
}

// Size limits go to the window manager as geometry hints. A window that may
// not be resized gets a minimum and maximum equal to its size; the GTK window
// itself stays resizable, because GTK never lets a non-resizable window
// shrink below the size it had, which would break switching size modes.
void apply_geometry(WindowState& ws) {
  if (!ws.window) return;
  GdkGeometry g{};
  int hints = GDK_HINT_MIN_SIZE;
  if (ws.resizable) {
    g.min_width = static_cast<int>(ws.min_size.width);
    g.min_height = static_cast<int>(ws.min_size.height);
  } else {
    hints |= GDK_HINT_MAX_SIZE;
    g.min_width = g.max_width = static_cast<int>(ws.size.width);
    g.min_height = g.max_height = static_cast<int>(ws.size.height);
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(ws.window), nullptr, &g,
                                static_cast<GdkWindowHints>(hints));
  // On screen, the limits go to the server at once as well (see
  // resize_on_screen): GTK would send them only with its next resize.
  if (GdkWindow* gdk = on_screen(ws))
    gdk_window_set_geometry_hints(gdk, &g, static_cast<GdkWindowHints>(hints));
}

// GTK sends a shown window's new size from a later layout pass, after the
// server has answered its earlier configure requests, while a move goes out
// at once. Asked for in the middle of one of those exchanges, the new size
// could be left unsent: the window moved to its new place at its old size
// and limits, and stayed so. The size goes to the server directly too; GTK's
// own request, when it comes, asks for the same.
void resize_on_screen(WindowState& ws) {
  if (GdkWindow* gdk = on_screen(ws))
    gdk_window_resize(gdk, static_cast<int>(ws.size.width), static_cast<int>(ws.size.height));
}

// The monitors changed (one added or removed, resized, moved, or another
// made primary): a shown window that follows the primary monitor goes there.
void on_monitors_changed(GdkScreen*, gpointer data) {
  auto s = static_cast<WindowRef*>(data)->state.lock();
  if (s && s->window && gtk_widget_get_visible(s->window)) place_on_primary(*s);
}

void move_to_center(WindowState& ws) {
  if (!ws.window) return;
  GdkDisplay* display = gtk_widget_get_display(ws.window);
  GdkWindow* gdk = gtk_widget_get_window(ws.window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int x = area.x + (area.width - static_cast<int>(ws.size.width)) / 2;
  int y = area.y + (area.height - static_cast<int>(ws.size.height)) / 2;
  gtk_window_move(GTK_WINDOW(ws.window), std::max(x, area.x), std::max(y, area.y));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  log::warn(kTarget, "page {} failed: {}", uri ? uri : "(none)", error ? error->message : "");
  return FALSE;
}

// Loads the window's own page again in its view; WebKit starts a new web
// process for it. Main thread.
void load_page_again(WindowState& ws) {
  ws.reload_source = 0;
  if (!ws.view || !ws.page_lost.load()) return;
  ws.reload_guard.reloaded(ReloadGuard::Clock::now());
  ws.page_lost.store(false);
  log::info(kTarget, "the page of window `{}` is loaded again", ws.label);
  const std::string uri = std::string(kPageOrigin) + "/" + ws.page;
  webkit_web_view_load_uri(ws.view, uri.c_str());
}

const char* ending_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "out of memory";
    default: return "ended by the program";
  }
}

// A window keeps no dead page: the page is loaded again in a new web
// process, at once or, when it keeps ending, as the reload rule allows
// (ReloadGuard). Meanwhile a see-through window is cut to nothing, since
// the new page numbers its frames afresh and reports its own boxes.
void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  log::error(kTarget, "the web process of {} ended ({})", uri ? uri : "(none)", ending_text(reason));
  auto s = static_cast<WindowRef*>(data)->state.lock();
  if (!s || !s->window || s->view != view) return;
  s->page_lost.store(true);
  clear_cut(*s);
  if (s->reload_source) return;  // already waiting
  const auto wait = s->reload_guard.delay(ReloadGuard::Clock::now());
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  if (ms > 0)
    log::warn(kTarget, "the web process of window `{}` keeps ending; its page is loaded again in {} s", s->label,
              (ms + 999) / 1000);
  s->reload_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      +[](gpointer ref) -> gboolean {
        if (auto ws = static_cast<WindowRef*>(ref)->state.lock()) load_page_again(*ws);
        return G_SOURCE_REMOVE;
      },
      new WindowRef{s}, [](gpointer ref) { delete static_cast<WindowRef*>(ref); });
}

// Clears every pixel of the paint outside the window's cut to transparent.
void clear_outside_cut(const WindowState& ws, GtkWidget* view, cairo_t* cr) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
  // The cut's rectangles never overlap and lie within the window: with the
  // whole window around them, the even-odd rule fills what is outside them.
  for (int i = 0, n = cairo_region_num_rectangles(ws.cut); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(ws.cut, i, &r);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  }
  cairo_fill(cr);
  cairo_restore(cr);
}

// The view's own paint, then the number of the frame it painted; a masked
// window then clears what that frame's cut leaves out.
gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer data) {
  GTK_WIDGET_GET_CLASS(view)->draw(view, cr);
  auto s = static_cast<WindowRef*>(data)->state.lock();
  if (s && s->cut) {
    if (auto number = painted_number(cr)) frame_painted(*s, *number);
    if (s->masked) clear_outside_cut(*s, view, cr);
  }
  return TRUE;
}

void on_before_paint(GdkFrameClock*, gpointer data) {
  if (auto s = static_cast<WindowRef*>(data)->state.lock()) s->in_paint = true;
}

void on_after_paint(GdkFrameClock*, gpointer data) {
  auto s = static_cast<WindowRef*>(data)->state.lock();
  if (!s) return;
  s->in_paint = false;
  settle_cut(*s);
}

void on_realize(GtkWidget*, gpointer data) {
  if (auto s = static_cast<WindowRef*>(data)->state.lock()) {
    apply_functions(*s);
    if (s->transparent && !s->blended) {
      // Mapped with no cut at all: the page reports the boxes of the first
      // frame it paints there.
      clear_cut(*s);
      if (GdkWindow* gdk = gtk_widget_get_window(s->window)) {
        s->clock = GDK_FRAME_CLOCK(g_object_ref(gdk_window_get_frame_clock(gdk)));
        s->before_paint = g_signal_connect_data(s->clock, "before-paint", G_CALLBACK(on_before_paint),
                                                new WindowRef{s}, free_window_ref, GConnectFlags(0));
        s->after_paint = g_signal_connect_data(s->clock, "after-paint", G_CALLBACK(on_after_paint),
                                               new WindowRef{s}, free_window_ref, GConnectFlags(0));
      }
    }
    apply_input_shape(*s);
  }
}

void on_map(GtkWidget*, gpointer data) {
  auto s = static_cast<WindowRef*>(data)->state.lock();
  if (!s || !s->transparent || s->blended || !s->view) return;
  webkit_web_view_evaluate_javascript(s->view, "if (window.__fenroShapeAgain) window.__fenroShapeAgain();", -1,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_configure(GtkWidget* w, GdkEventConfigure*, gpointer data) {
  // A fixed-size window keeps the size it was given; a resizable one
  // follows the user's changes, so that centring uses its real size.
  auto s = static_cast<WindowRef*>(data)->state.lock();
  if (s && s->resizable) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    s->size = Size{static_cast<double>(width), static_cast<double>(height)};
  }
  return FALSE;
}

void on_destroy(GtkWidget* w, gpointer data) {
  auto s = static_cast<WindowRef*>(data)->state.lock();
  if (!s) return;
  if (std::exchange(s->held, false)) hold_x11_server(w, false);
  s->open.store(false);
  s->window = nullptr;
  s->view = nullptr;
  if (s->clock) {
    for (gulong handler : {s->before_paint, s->after_paint})
      if (g_signal_handler_is_connected(s->clock, handler)) g_signal_handler_disconnect(s->clock, handler);
    g_object_unref(s->clock);
    s->clock = nullptr;
  }
  if (s->cut) cairo_region_destroy(std::exchange(s->cut, nullptr));
  if (s->screen && g_signal_handler_is_connected(s->screen, s->monitors_changed))
    g_signal_handler_disconnect(s->screen, s->monitors_changed);
  s->screen = nullptr;
  if (auto core = s->core.lock()) {
    std::lock_guard lock(core->windows_mutex);
    auto it = core->windows.find(s->label);
    if (it != core->windows.end() && it->second == s) core->windows.erase(it);
  }
}

// --- see-through windows --------------------------------------------------------

void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto s = static_cast<WindowRef*>(data)->state.lock();
  if (!s || !s->window) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string_view message(text);
  const size_t bar = message.find('|');
  unsigned number = 0;
  std::optional<std::vector<ShapeBox>> boxes;
  if (bar != std::string_view::npos && bar > 0 && bar <= 5 &&
      std::all_of(message.begin(), message.begin() + bar, [](char c) { return c >= '0' && c <= '9'; })) {
    number = static_cast<unsigned>(std::stoul(std::string(message.substr(0, bar))));
    if (number > 0 && number <= 0xffff) boxes = parse_shape(message.substr(bar + 1), s->size);
  }
  g_free(text);
  if (!boxes) {
    log::warn(kTarget, "the page of {} reported boxes that are not boxes", s->label);
    return;
  }
  shape_reported(*s, number, std::move(*boxes));
}

}  // namespace

std::optional<Monitor> primary_monitor(GdkDisplay* display) {
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  return Monitor{r.x * scale, r.y * scale, r.width * scale, r.height * scale, static_cast<double>(scale)};
}

void place_on_primary(WindowState& ws) {
  if (!ws.window || !ws.place) return;
  auto monitor = primary_monitor(gtk_widget_get_display(ws.window));
  if (!monitor) return;
  const Point at = ws.place(*monitor);
  const int x = static_cast<int>(std::lround(at.x)), y = static_cast<int>(std::lround(at.y));
  // Shown, the move goes to the server at once. Hidden, GTK keeps it for the
  // next map, where it sends it only when it differs from the last place GTK
  // itself sent; a move made while shown (a change of the screen) is not
  // counted, so a place the window had before that move would be skipped
  // and the window would map where it was last moved, even off the screen.
  // The window on the server is moved too while unmapped: whatever GTK sends
  // or skips at the map, it maps here.
  gtk_window_move(GTK_WINDOW(ws.window), x, y);
  if (!gtk_widget_get_mapped(ws.window))
    if (GdkWindow* gdk = gtk_widget_get_window(ws.window)) gdk_window_move(gdk, x, y);
}

std::optional<std::vector<ShapeBox>> parse_shape(std::string_view text, Size window) {
  constexpr size_t kMostBoxes = 16;
  std::vector<ShapeBox> boxes;
  const int width = static_cast<int>(window.width), height = static_cast<int>(window.height);
  while (!text.empty()) {
    const size_t end = std::min(text.find(';'), text.size());
    std::string item(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    double v[5];
    const char* p = item.c_str();
    for (int i = 0; i < 5; ++i) {
      char* after = nullptr;
      v[i] = std::strtod(p, &after);
      if (after == p || !std::isfinite(v[i])) return std::nullopt;
      p = after;
      if (*p != (i < 4 ? ',' : '\0')) return std::nullopt;
      if (i < 4) ++p;
    }
    if (v[2] < 0 || v[3] < 0 || v[4] < 0) return std::nullopt;
    if (boxes.size() == kMostBoxes) return std::nullopt;
    // Whole pixels, cut to the window.
    const auto whole = [](double x, int lo, int hi) {
      return static_cast<int>(std::clamp(std::round(x), double(lo), double(hi)));
    };
    ShapeBox box;
    box.x = whole(v[0], 0, width);
    box.y = whole(v[1], 0, height);
    box.width = whole(v[0] + v[2], 0, width) - box.x;
    box.height = whole(v[1] + v[3], 0, height) - box.y;
    box.radius = std::min({v[4], v[2] / 2, v[3] / 2});
    if (box.width > 0 && box.height > 0) boxes.push_back(box);
  }
  return boxes;
}

cairo_region_t* shape_region(const std::vector<ShapeBox>& boxes) {
  cairo_region_t* region = cairo_region_create();
  for (const ShapeBox& b : boxes) {
    const double r = std::clamp(b.radius, 0.0, std::min(b.width, b.height) / 2.0);
    // Rows within a radius of the top or bottom edge are inset by the
    // corner's arc, measured at the pixel's centre.
    const int band = static_cast<int>(std::ceil(r));
    auto inset = [&](int row) {
      const double dy = r - (row + 0.5);
      if (dy <= 0) return 0;
      return static_cast<int>(std::ceil(r - std::sqrt(std::max(0.0, r * r - dy * dy)) - 0.5));
    };
    for (int row = 0; row < std::min(band, b.height); ++row) {
      const int in = inset(row);
      if (2 * in >= b.width) continue;
      cairo_rectangle_int_t top{b.x + in, b.y + row, b.width - 2 * in, 1};
      cairo_rectangle_int_t bottom{b.x + in, b.y + b.height - 1 - row, b.width - 2 * in, 1};
      cairo_region_union_rectangle(region, &top);
      cairo_region_union_rectangle(region, &bottom);
    }
    if (b.height > 2 * band) {
      cairo_rectangle_int_t middle{b.x, b.y + band, b.width, b.height - 2 * band};
      cairo_region_union_rectangle(region, &middle);
    }
  }
  return region;
}

namespace {

// Paints the whole window again soon, from what WebKit holds: once per
// turn of the main loop, however many cuts changed.
void queue_redraw(WindowState& ws) {
  if (ws.redraw_queued || !ws.window) return;
  ws.redraw_queued = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto s = static_cast<WindowRef*>(data)->state.lock()) {
          s->redraw_queued = false;
          if (s->window) gtk_widget_queue_draw(s->window);
        }
        return G_SOURCE_REMOVE;
      },
      new WindowRef{ws.weak_from_this()}, [](gpointer data) { delete static_cast<WindowRef*>(data); });
}

// Takes `region` as the window's cut, on the server and in `ws.cut`. A
// masked window's cut is its own: its next paints clear what lies outside,
// over the whole window, since the paint that brings a new cut may cover
// only what the page changed.
void set_cut(WindowState& ws, cairo_region_t* region) {
  if (ws.masked) {
    if (!ws.cut || !cairo_region_equal(ws.cut, region)) queue_redraw(ws);
    if (ws.cut) cairo_region_destroy(ws.cut);
    ws.cut = region;
    return;
  }
  set_x11_shape(ws.window, region);
  if (ws.cut) {
    // What the cut no longer shows is reported as damage after the new cut.
    // A compositor that redraws only where damage is reported (xcompmgr)
    // otherwise goes on showing the last picture there: a cut emptied with
    // the page's last frame (a box fading out) brings no paint that could.
    cairo_region_subtract(ws.cut, region);
    damage_x11_window(ws.window, ws.cut);
    cairo_region_destroy(ws.cut);
  }
  ws.cut = region;
}

}  // namespace

void clear_cut(WindowState& ws) {
  ws.frames.clear();
  ws.cut_frame = ws.painted_frame = 0;
  ws.settle.reset();
  if (!ws.window || !ws.transparent || ws.blended || !gtk_widget_get_realized(ws.window)) return;
  if (ws.cut && cairo_region_is_empty(ws.cut)) return;
  set_cut(ws, cairo_region_create());
}

namespace {

// Cuts the window to frame `number`'s boxes, and forgets the frames before.
// False when that frame was not reported (yet).
bool take_frame(WindowState& ws, unsigned number, bool painting) {
  auto it = std::find_if(ws.frames.begin(), ws.frames.end(), [&](const auto& f) { return f.first == number; });
  if (it == ws.frames.end()) return false;
  std::vector<ShapeBox> boxes = std::move(it->second);
  ws.frames.erase(ws.frames.begin(), it + 1);
  ws.cut_frame = number;
  cairo_region_t* target = shape_region(boxes);
  if (ws.masked) {
    // Applied by the paint itself, which no one sees in part.
    set_cut(ws, target);
    return true;
  }
  if (painting && ws.in_paint && !ws.held && ws.window && !cairo_region_equal(target, ws.cut) &&
      hold_x11_server(ws.window, true)) {
    // The cut's change and the paint reach the server one after the other,
    // and a busy machine can hold the second back: meanwhile a screen
    // capture or a compositor would take one picture in the other's cut
    // (blank ground where a box left, an end without its border, content
    // sliced). So the server serves this client alone until both are out,
    // on the after-paint that always follows within the same turn of the
    // frame clock. The new cut goes first: a compositor learns of it before
    // the paint's damage, and whenever it draws the window afterwards the
    // window already holds the new picture.
    ws.held = true;
    ws.settle.reset();
    set_cut(ws, target);
    return true;
  }
  if (painting) {
    // The paint reaches the server after this request: where the new cut
    // reaches further, the window must already be cut that wide, and where
    // the old one did, it still shows until the paint replaces it.
    cairo_region_t* both = cairo_region_copy(ws.cut);
    cairo_region_union(both, target);
    const bool wider = !cairo_region_equal(both, ws.cut);
    if (!cairo_region_equal(both, target)) {
      ws.settle = std::move(boxes);
      cairo_region_destroy(target);
      if (wider) set_cut(ws, both);
      else cairo_region_destroy(both);
      return true;
    }
    cairo_region_destroy(both);
  }
  ws.settle.reset();
  set_cut(ws, target);
  return true;
}

}  // namespace

void shape_reported(WindowState& ws, unsigned number, std::vector<ShapeBox> boxes) {
  if (ws.blended || !ws.cut) return;
  ws.frames.emplace_back(number, std::move(boxes));
  // A page that paints without being shown reports more than it paints.
  while (ws.frames.size() > 32) ws.frames.pop_front();
  if (number == ws.painted_frame && ws.window && gtk_widget_get_mapped(ws.window)) take_frame(ws, number, false);
}

void frame_painted(WindowState& ws, unsigned number) {
  ws.painted_frame = number;
  if (number != ws.cut_frame) take_frame(ws, number, true);
}

void settle_cut(WindowState& ws) {
  if (ws.settle && ws.cut) set_cut(ws, shape_region(*ws.settle));
  ws.settle.reset();
  if (std::exchange(ws.held, false) && ws.window) hold_x11_server(ws.window, false);
}

std::optional<unsigned> painted_number(cairo_t* cr) {
  double x = 0.5, y = 0.5;
  if (!cairo_in_clip(cr, x, y)) return std::nullopt;
  cairo_user_to_device(cr, &x, &y);
  // One pixel of the paint's target, copied out through a pattern, which
  // honours the target's device offset and scale.
  cairo_surface_t* pixel = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* copy = cairo_create(pixel);
  cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
  cairo_surface_t* target = cairo_get_target(cr);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(target, &sx, &sy);
  cairo_scale(copy, 1 / sx, 1 / sy);
  cairo_set_source_surface(copy, target, -std::floor(x), -std::floor(y));
  cairo_pattern_set_filter(cairo_get_source(copy), CAIRO_FILTER_NEAREST);
  cairo_paint(copy);
  cairo_destroy(copy);
  cairo_surface_flush(pixel);
  const std::uint32_t p = *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(pixel));
  cairo_surface_destroy(pixel);
  if (((p >> 16) & 0xff) != 254) return std::nullopt;
  const unsigned number = p & 0xffff;
  return number ? std::optional(number) : std::nullopt;
}

}  // namespace detail

using detail::Core;
using detail::WindowState;
using detail::deliver_event;

// --- Window --------------------------------------------------------------------

namespace {

// Runs `fn` on the main thread with the window's state, unless it is closed.
void window_request(const std::shared_ptr<WindowState>& s,
                    std::function<void(WindowState&)> fn) {
  auto core = s->core.lock();
  if (!core || !s->open.load()) return;
  core->on_main_or_post([s, fn = std::move(fn)] {
    if (s->open.load() && s->window) fn(*s);
  });
}

}  // namespace

const std::string& Window::label() const { return state_->label; }
bool Window::is_open() const { return state_->open.load(); }
bool Window::page_lost() const { return state_->open.load() && state_->page_lost.load(); }

void Window::show() const {
  window_request(state_, [](WindowState& w) {
    // The monitors may have changed since it was last shown.
    if (!gtk_widget_get_visible(w.window)) detail::place_on_primary(w);
    gtk_widget_show(w.window);
  });
}
void Window::hide() const {
  window_request(state_, [](WindowState& w) {
    detail::clear_cut(w);
    gtk_widget_hide(w.window);
  });
}
void Window::unminimize() const {
  window_request(state_, [](WindowState& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
void Window::set_focus() const {
  window_request(state_, [](WindowState& w) {
    if (gtk_widget_get_visible(w.window))
      gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
  });
}
void Window::unmaximize() const {
  window_request(state_, [](WindowState& w) { gtk_window_unmaximize(GTK_WINDOW(w.window)); });
}
void Window::set_resizable(bool resizable) const {
  window_request(state_, [resizable](WindowState& w) {
    w.resizable = resizable;
    detail::apply_geometry(w);
    detail::apply_functions(w);
  });
}
void Window::set_maximizable(bool maximizable) const {
  window_request(state_, [maximizable](WindowState& w) {
    w.maximizable = maximizable;
    detail::apply_functions(w);
  });
}
void Window::set_min_size(Size size) const {
  window_request(state_, [size](WindowState& w) {
    w.min_size = size;
    detail::apply_geometry(w);
  });
}
void Window::set_size(Size size) const {
  window_request(state_, [size](WindowState& w) {
    w.size = size;
    detail::apply_geometry(w);
    gtk_window_resize(GTK_WINDOW(w.window), static_cast<int>(size.width),
                      static_cast<int>(size.height));
    detail::resize_on_screen(w);
  });
}
void Window::center() const {
  window_request(state_, [](WindowState& w) { detail::move_to_center(w); });
}
void Window::set_ignore_cursor_events(bool ignore) const {
  window_request(state_, [ignore](WindowState& w) {
    w.ignore_cursor = ignore;
    detail::apply_input_shape(w);
  });
}
void Window::close() const {
  window_request(state_, [](WindowState& w) { gtk_widget_destroy(w.window); });
}

void Window::emit(std::string_view event, std::string json) const {
  window_request(state_, [event = std::string(event), json = std::move(json)](WindowState& w) {
    deliver_event(w, event, json);
  });
}

GtkWindow* Window::gtk_window() const {
  return state_->open.load() && state_->window ? GTK_WINDOW(state_->window) : nullptr;
}
WebKitWebView* Window::web_view() const {
  return state_->open.load() ? state_->view : nullptr;
}


// --- App -----------------------------------------------------------------------

bool prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    if (dark) return true;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    const bool dark_name = name && g_str_has_suffix(name, "-dark");
    g_free(name);
    if (dark_name) return true;
  }
  const char* theme = g_getenv("GTK_THEME");
  return theme && g_str_has_suffix(theme, ":dark");
}

const AppConfig& App::config() const { return core_->config; }
bool App::on_main_thread() const { return core_->on_main(); }
void App::post(std::function<void()> fn) const { core_->post(std::move(fn)); }

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Core::window_handle(it->second);
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->windows_mutex);
  std::vector<Window> out;
  for (auto& [label, s] : core_->windows) out.push_back(Core::window_handle(s));
  return out;
}

void App::emit_all(std::string_view event, std::string json) const {
  auto core = core_;
  core->on_main_or_post([core, event = std::string(event), json = std::move(json)] {
    std::vector<std::shared_ptr<WindowState>> targets;
    {
      std::lock_guard lock(core->windows_mutex);
      for (auto& [label, s] : core->windows) targets.push_back(s);
    }
    for (auto& s : targets)
      if (s->open.load()) deliver_event(*s, event, json);
  });
}

void App::emit_to(std::string_view label, std::string_view event, std::string json) const {
  auto core = core_;
  core->on_main_or_post([core, label = std::string(label), event = std::string(event),
                         json = std::move(json)] {
    std::shared_ptr<WindowState> s;
    {
      std::lock_guard lock(core->windows_mutex);
      auto it = core->windows.find(label);
      if (it != core->windows.end()) s = it->second;
    }
    if (s && s->open.load()) deliver_event(*s, event, json);
  });
}

std::optional<Monitor> App::primary_monitor() const {
  if (!core_->on_main()) return std::nullopt;
  return detail::primary_monitor(gdk_display_get_default());
}

void App::on_theme_changed(std::function<void()> fn) const {
  if (!core_->on_main() || !fn) return;
  core_->theme_handlers.push_back(std::move(fn));
  if (!core_->settings_handlers.empty()) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  auto changed = +[](GObject*, GParamSpec*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    auto handlers = core->theme_handlers;  // a handler may add another
    for (auto& h : handlers) h();
  };
  for (const char* signal : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"})
    core_->settings_handlers.push_back(
        g_signal_connect(settings, signal, G_CALLBACK(changed), core_.get()));
}

Expected<Tray> App::create_tray(TrayConfig config) const {
  if (!core_->on_main()) return unexpected("the tray is made on the main thread");
  auto made = detail::make_tray(core_, std::move(config));
  if (!made) return unexpected(made.error());
  core_->trays.push_back(*made);
  return Tray(*made);
}

void App::exit(int code) const {
  auto core = core_;
  core->exit_code.store(code);
  core->exit_requested.store(true);
  if (core->loop) g_main_loop_quit(core->loop);
}

void App::put_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  core_->managed[type] = std::move(value);
}

std::shared_ptr<void> App::get_state(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->managed.find(type);
  return it == core_->managed.end() ? nullptr : it->second;
}

Expected<Window> App::build_window(const WindowConfig& c) const {
  if (!core_->on_main()) return unexpected("windows are built on the main thread");
  if (!core_->running.load()) return unexpected("the shell is not running");
  if (c.label.empty()) return unexpected("a window needs a label");
  {
    std::lock_guard lock(core_->windows_mutex);
    if (core_->windows.count(c.label))
      return unexpected("a window labelled `" + c.label + "` already exists");
  }
  if (c.page.empty() || c.page.find('/') != std::string::npos ||
      !find_asset(*core_->config.assets, "/" + c.page))
    return unexpected("no page `" + c.page + "` among the embedded assets");

  auto ws = std::make_shared<WindowState>();
  ws->core = core_;
  ws->label = c.label;
  ws->size = c.size;
  ws->min_size = c.min_size.value_or(Size{0, 0});
  ws->resizable = c.resizable;
  ws->maximizable = c.maximizable;
  ws->transparent = c.transparent;
  ws->page = c.page;
  ws->replay_events = c.replay_events;
  ws->place = c.place;

  // A popup is GTK's override-redirect window. A window manager never
  // focuses it, and a compositor stacks it above the windows it manages:
  // only so does a window stay out of the keyboard's way on every desktop,
  // since some (wlroots') focus each managed window as it maps, whatever
  // its hints ask. Wayland has no such window: there it stays a toplevel.
  const bool popup = c.unmanaged && detail::x11_display(gdk_display_get_default());
  GtkWidget* window = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  ws->window = window;
  // wlroots gives an override-redirect window the keyboard focus too,
  // unless its type says it is a notification, a menu or the like.
  if (popup && !c.focusable) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  // Only an X server cuts a window to a shape; everywhere else (Wayland)
  // the compositor blends every window, so a see-through one has an alpha
  // channel, and the theme paints no ground under the page.
  ws->blended = c.transparent && !detail::x11_display(gtk_widget_get_display(window));
  if (ws->blended) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  const bool cut = c.transparent && !ws->blended;
  if (cut && detail::xwayland_display(gtk_widget_get_display(window)))
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      ws->masked = true;
      gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
    }
  gtk_window_set_title(GTK_WINDOW(window), c.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), c.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), c.always_on_top);
  gtk_window_set_accept_focus(GTK_WINDOW(window), c.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), c.focusable && c.focused);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(
      detail::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (!c.init_script.empty()) {
    WebKitUserScript* init = webkit_user_script_new(
        c.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, detail::kChannel,
                                                                         nullptr);
  g_signal_connect_data(content, "script-message-with-reply-received::fenro",
                        G_CALLBACK(detail::on_script_message), new detail::WindowRef{ws},
                        detail::free_window_ref, GConnectFlags(0));
  if (cut) {
    WebKitUserScript* shape = webkit_user_script_new(
        detail::kShapeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shape);
    webkit_user_script_unref(shape);
    webkit_user_content_manager_register_script_message_handler(content, "fenroShape");
    g_signal_connect_data(content, "script-message-received::fenroShape",
                          G_CALLBACK(detail::on_shape_message), new detail::WindowRef{ws},
                          detail::free_window_ref, GConnectFlags(0));
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            core_->web_context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);  // the view holds it
  ws->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (ws->blended) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (c.background) {
    // Without it a dark page opens with a white frame; in a window cut to
    // the page's boxes it is the ground beneath their translucent paint.
    const WindowConfig::Colour& colour = prefers_dark() ? c.background->dark : c.background->light;
    GdkRGBA rgba{colour.red, colour.green, colour.blue, 1};
    webkit_web_view_set_background_color(view, &rgba);
  } else if (c.transparent) {
    GdkRGBA black{0, 0, 0, 1};
    webkit_web_view_set_background_color(view, &black);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(detail::on_decide_policy), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(detail::on_load_failed), nullptr);
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(detail::on_web_process_ended),
                        new detail::WindowRef{ws}, detail::free_window_ref, GConnectFlags(0));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  detail::apply_geometry(*ws);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(c.size.width),
                              static_cast<int>(c.size.height));
  if (c.centered)
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  else if (c.position)
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(c.position->x),
                    static_cast<int>(c.position->y));

  // Realize-time settings need the GDK window.
  g_signal_connect_data(window, "realize", G_CALLBACK(detail::on_realize),
                        new detail::WindowRef{ws}, detail::free_window_ref, GConnectFlags(0));
  if (cut) {
    g_signal_connect_data(view, "draw", G_CALLBACK(detail::on_view_draw), new detail::WindowRef{ws},
                          detail::free_window_ref, GConnectFlags(0));
    g_signal_connect_data(window, "map", G_CALLBACK(detail::on_map), new detail::WindowRef{ws},
                          detail::free_window_ref, GConnectFlags(0));
  }
  if (ws->place) {
    ws->screen = gtk_widget_get_screen(window);
    ws->monitors_changed = g_signal_connect_data(ws->screen, "monitors-changed", G_CALLBACK(detail::on_monitors_changed),
                                                 new detail::WindowRef{ws}, detail::free_window_ref, GConnectFlags(0));
  }
  g_signal_connect_data(window, "configure-event", G_CALLBACK(detail::on_configure),
                        new detail::WindowRef{ws}, detail::free_window_ref, GConnectFlags(0));
  g_signal_connect_data(window, "destroy", G_CALLBACK(detail::on_destroy),
                        new detail::WindowRef{ws}, detail::free_window_ref, GConnectFlags(0));

  {
    std::lock_guard lock(core_->windows_mutex);
    core_->windows[c.label] = ws;
  }
  const std::string uri = std::string(kPageOrigin) + "/" + c.page;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (c.visible) {
    gtk_widget_show(window);
    if (c.focused && c.focusable) gtk_window_present(GTK_WINDOW(window));
  }
  return Core::window_handle(ws);
}

// --- run -----------------------------------------------------------------------

Expected<int> run(RunOptions options) {
  if (!options.config.assets) return unexpected("no embedded assets");
  if (!gtk_init_check(nullptr, nullptr)) return unexpected("cannot open the display");

  auto core = std::make_shared<Core>();
  core->config = std::move(options.config);
  core->commands = std::move(options.commands);
  core->page_policy =
      policy_with_digests(core->config.security_policy, core->config.assets->script_digests);
  core->main_thread = std::this_thread::get_id();

  // The pages keep nothing of their own, so nothing is written to disk.
  core->web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(core->web_context, detail::kScheme,
                                         detail::serve_request, core.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, detail::kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, detail::kScheme);

  const auto& icon = core->config.window_icon;
  if (icon.size() == static_cast<size_t>(kIconSide * kIconSide * 4)) {
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide,
                                                  kIconSide, kIconSide * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  core->loop = g_main_loop_new(nullptr, FALSE);
  core->running.store(true);
  if (options.setup) {
    try {
      options.setup(core->app());
    } catch (const std::exception& e) {
      log::error(detail::kTarget, "setup hook failed: {}", e.what());
    }
  }
  if (!core->exit_requested.load()) g_main_loop_run(core->loop);

  // Close what the shell opened, then let GTK and WebKit finish the work
  // that closing queued.
  std::vector<std::shared_ptr<WindowState>> open;
  {
    std::lock_guard lock(core->windows_mutex);
    for (auto& [label, s] : core->windows) open.push_back(s);
  }
  for (auto& s : open)
    if (s->window) gtk_widget_destroy(s->window);
  for (auto& t : core->trays) detail::destroy_tray(*t);
  core->trays.clear();
  if (GtkSettings* settings = gtk_settings_get_default())
    for (gulong id : core->settings_handlers) g_signal_handler_disconnect(settings, id);
  core->settings_handlers.clear();
  core->theme_handlers.clear();
  core->running.store(false);
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
  g_main_loop_unref(core->loop);
  core->loop = nullptr;
  // The web context stays: its scheme handler holds `core`, which is kept
  // alive with it for any request still in flight.
  new std::shared_ptr<Core>(core);
  return core->exit_code.load();
}

}  // namespace fenro::shell
