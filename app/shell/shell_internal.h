// Shared by the shell's sources; not part of its interface.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/shell.h"

namespace fenro::shell::detail {

// One box the page paints in a see-through window: its border box in the
// window's logical pixels, with the radius of its rounded corners.
struct ShapeBox {
  int x = 0, y = 0, width = 0, height = 0;
  double radius = 0;
  bool operator==(const ShapeBox&) const = default;
};
// The rows of pixels a rounded box covers (a pixel is in when its centre
// is), as rectangles, rows of equal extent joined.
cairo_region_t* shape_region(const std::vector<ShapeBox>& boxes);

// How soon a window's page is loaded again after its web process ended: at
// once while fewer than three reloads were made in the last sixty seconds;
// otherwise once the oldest of those three is sixty seconds old. A page
// whose process dies at every load so costs at most three processes a
// minute instead of a loop, and still comes back by itself.
class ReloadGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMost = 3;
  static constexpr Clock::duration kSpan = std::chrono::seconds(60);
  // The wait, from `now`, before the page may be loaded again.
  Clock::duration delay(Clock::time_point now);
  // The page was loaded again at `now`.
  void reloaded(Clock::time_point now) { reloads_.push_back(now); }

 private:
  std::deque<Clock::time_point> reloads_;
};

struct WindowState : std::enable_shared_from_this<WindowState> {
  std::weak_ptr<Core> core;
  std::string label;
  std::atomic<bool> open{true};
  // The web process ended and the page is not loaded again yet.
  std::atomic<bool> page_lost{false};
  // Main thread only from here on.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Size size;            // the inner size last asked for or reported by the server
  Size min_size;
  bool resizable = true;
  bool maximizable = true;
  bool ignore_cursor = false;
  // The page the window was built with, loaded again when its web process
  // ends; the reload rule; the pending reload (a GLib source id, 0: none).
  std::string page;
  ReloadGuard reload_guard;
  guint reload_source = 0;
  // The last payload of each event the window replays to its page
  // (WindowConfig::replay_events).
  std::vector<std::string> replay_events;
  std::map<std::string, std::string, std::less<>> last_payloads;
  // Placed on the primary monitor at each show and each change of the
  // monitors while shown (WindowConfig::place); `monitors_changed` is the
  // handler on the screen that follows the monitors.
  std::function<Point(const Monitor&)> place;
  GdkScreen* screen = nullptr;
  gulong monitors_changed = 0;
  // See-through windows only. WebKit's own buffer of the view lays each
  // update over what it holds, so a window with an alpha channel would keep
  // old pixels under new ones. Such a window is opaque instead, painted on
  // an opaque ground, and cut to the boxes the page paints; a pixel of an
  // earlier frame cannot survive a repaint, since every pixel WebKit paints
  // there is opaque. The page numbers the frames whose boxes change and
  // reports their boxes (`frames`, oldest first); the window reads the
  // number of each frame it paints and takes that frame's cut in the same
  // paint (see frame_painted): `cut` is what the server holds, `cut_frame`
  // the frame it belongs to, `settle` the cut to take once the paint is
  // out when it had to reach over the old and the new boxes during it.
  // On a display that is not an X server's, a see-through window is
  // `blended` instead: it has an alpha channel, which the compositor
  // blends (WebKit's own renderer, kept there at start-up, paints whole
  // frames).
  // Where an X server's compositor blends an alpha channel but may not cut
  // a window to its shape (Xwayland: wlroots draws every pixel of an X
  // window, KWin goes on showing what an earlier shape held), the window is
  // `masked`: it has an alpha channel, WebKit still
  // paints it on the opaque ground, and each paint clears every pixel
  // outside `cut` to transparent itself, over the whole window, in place of
  // the server's cut. No pixel of an earlier frame can stay outside the
  // boxes, where a server's cut would only hide it from the compositors
  // that honour it.
  bool transparent = false;
  bool blended = false;
  bool masked = false;
  bool redraw_queued = false;
  std::deque<std::pair<unsigned, std::vector<ShapeBox>>> frames;
  cairo_region_t* cut = nullptr;  // owned; none until the window is realized
  unsigned cut_frame = 0;         // 0: none
  unsigned painted_frame = 0;     // the number the window painted last
  std::optional<std::vector<ShapeBox>> settle;
  // Between the frame clock's before-paint and after-paint; `held` while
  // the server is held from a paint that changes the cut until that
  // paint and its final cut are out.
  bool in_paint = false;
  bool held = false;
  gulong before_paint = 0, after_paint = 0;  // on the window's frame clock
  GdkFrameClock* clock = nullptr;
};

// What a window's signal handlers get: the window's state, unless it is gone.
struct WindowRef {
  std::weak_ptr<WindowState> state;
};
void free_window_ref(gpointer data, GClosure*);

struct TrayState {
  std::weak_ptr<Core> core;
  void* indicator = nullptr;  // AppIndicator*
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::string icon_dir;
  unsigned icon_serial = 0;
  std::string tooltip;
  TrayConfig config;
};

struct Core : std::enable_shared_from_this<Core> {
  AppConfig config;
  CommandHandler commands;
  std::string page_policy;  // config policy plus script digests
  std::thread::id main_thread;
  std::atomic<bool> running{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool wake_pending = false;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;

  mutable std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> managed;

  // Main thread only.
  std::vector<std::function<void()>> theme_handlers;
  std::vector<std::shared_ptr<TrayState>> trays;
  std::vector<gulong> settings_handlers;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  void post(std::function<void()> fn);
  void drain();
  // On the main thread now, else posted.
  void on_main_or_post(std::function<void()> fn) {
    if (on_main()) fn();
    else post(std::move(fn));
  }
  App app() { return App(shared_from_this()); }
  bool granted(std::string_view label) const;

  static Window window_handle(std::shared_ptr<WindowState> s) { return Window(std::move(s)); }
  static Responder responder(std::shared_ptr<ReplyState> s) { return Responder(std::move(s)); }
};

// The display's primary monitor, else its first one; none without monitors.
std::optional<Monitor> primary_monitor(GdkDisplay* display);
// Moves a window that follows the primary monitor to its place there.
void place_on_primary(WindowState& ws);

// The custom scheme (scheme.cpp). is_own_page: `uri` is one of the program's
// own pages.
bool is_own_page(const char* uri);
void serve_request(WebKitURISchemeRequest* request, gpointer data);

// The script bridge (bridge.cpp): the script injected into every page, the
// handler of the page's messages, and events to a window's page (main thread).
extern const char* const kBridgeScript;
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data);
void deliver_event(WindowState& ws, const std::string& event, const std::string& json);
// The window replays `event` to its page (WindowConfig::replay_events).
bool replays(const WindowState& ws, std::string_view event);
// See-through windows: the script that reports the page's painted boxes,
// the parser of its message, and the cut of the window to those boxes (main
// thread; before the window is realized the cut waits for it).
extern const char* const kShapeScript;
std::optional<std::vector<ShapeBox>> parse_shape(std::string_view text, Size window);
// The page reported the boxes of frame `number`; the window had painted
// that frame already when the report comes late, so it is cut to them now.
void shape_reported(WindowState& ws, unsigned number, std::vector<ShapeBox> boxes);
// The window paints frame `number` now (called inside the paint, before it
// reaches the server): the cut of that frame goes with it. Where the new
// cut reaches beyond the old one, the server must cut the window wider
// before the paint arrives, so the cut holds both until the paint is out
// (`settle`, taken on the frame clock's after-paint).
void frame_painted(WindowState& ws, unsigned number);
// After the paint: the settled cut, and the server let go.
void settle_cut(WindowState& ws);
// A window that is not on screen keeps no cut: hidden, it is cut to
// nothing and forgets the frames reported, and shown again it waits for
// the page to report its boxes with a new frame.
void clear_cut(WindowState& ws);
// The number in the page's top left pixel where this paint covers it.
std::optional<unsigned> painted_number(cairo_t* cr);
// The cut set on the X server (shape_x11.cpp); false when the window is not
// a realized X11 window.
bool set_x11_shape(GtkWidget* window, const cairo_region_t* region);
// Reports `region` (the window's logical pixels) as changed to whoever
// watches the window's damage, as a paint there would; false when the
// window is not a realized X11 window or the server cannot.
bool damage_x11_window(GtkWidget* window, const cairo_region_t* region);
// Holds the X server for this client alone, or lets it go: what is sent
// meanwhile reaches every other client (a compositor, a screen capture)
// as one change. False when the window is not on an X server.
bool hold_x11_server(GtkWidget* window, bool hold);
// The display is an X server's.
bool x11_display(GdkDisplay* display);
// Whether the display is an Xwayland server: its windows reach a Wayland
// compositor, which blends their alpha channel.
bool xwayland_display(GdkDisplay* display);

// The tray's loader and helpers (indicator.cpp).
Expected<std::shared_ptr<TrayState>> make_tray(const std::shared_ptr<Core>& core, TrayConfig config);
void destroy_tray(TrayState& tray);

}  // namespace fenro::shell::detail
