// Shared by the shell's sources; not part of its interface.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

struct WindowState : std::enable_shared_from_this<WindowState> {
  std::weak_ptr<Core> core;
  std::string label;
  std::atomic<bool> open{true};
  // Main thread only from here on.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Size size;            // the inner size last asked for or reported by the server
  Size min_size;
  bool resizable = true;
  bool maximizable = true;
  bool ignore_cursor = false;
  // See-through windows only. WebKit's own buffer of the view lays each
  // update over what it holds, so a window with an alpha channel would keep
  // old pixels under new ones. Such a window is opaque instead, painted on
  // an opaque ground, and cut to the boxes the page paints (`shape`, as the
  // page last reported them); a pixel of an earlier frame cannot survive a
  // repaint, since every pixel WebKit paints there is opaque.
  bool transparent = false;
  std::vector<ShapeBox> shape;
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
// See-through windows: the script that reports the page's painted boxes,
// the parser of its message, and the cut of the window to those boxes (main
// thread; before the window is realized the cut waits for it).
extern const char* const kShapeScript;
std::optional<std::vector<ShapeBox>> parse_shape(std::string_view text, Size window);
void apply_shape(WindowState& ws);
// The cut set on the X server (shape_x11.cpp); false when the window is not
// a realized X11 window.
bool set_x11_shape(GtkWidget* window, const cairo_region_t* region);

// The tray's loader and helpers (indicator.cpp).
Expected<std::shared_ptr<TrayState>> make_tray(const std::shared_ptr<Core>& core, TrayConfig config);
void destroy_tray(TrayState& tray);

}  // namespace fenro::shell::detail
