// The web-view application shell: the program's own small layer over GTK 3
// and WebKitGTK. It shows pages from the embedded assets in windows found by
// label, carries named commands from the pages to one command handler and
// events back to the pages, keeps a tray icon, shared state and a setup hook,
// and ends with an exit code.
//
// Threads: run() makes the calling thread the shell's main thread; every GTK
// and WebKit call happens there. App, Window, Tray and Responder are handles
// that may be copied to and used from any thread unless a member says "main
// thread only": requests from other threads are posted to the main thread
// and run there in the order they were made.
//
// Security: pages are served only from the embedded assets under the custom
// scheme "fenro" (registered as secure), each HTML page with the policy of
// AppConfig plus the assets' script digests. Navigation to anything but the
// program's own pages and every new window are refused. Commands and event
// listening are accepted only from the program's own pages in windows whose
// label is one of AppConfig::granted_windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fenro-core/expected.h"

#include "app/shell/config.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace fenro::shell {


// The origin of the program's pages.
inline constexpr std::string_view kPageOrigin = "fenro://localhost";

struct Size {
  double width = 0, height = 0;  // logical pixels
  bool operator==(const Size&) const = default;
};
struct Point {
  double x = 0, y = 0;  // logical pixels
};

// A monitor's rectangle in physical pixels and its scale factor.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

// What a window is built with. The defaults are an ordinary window:
// decorated, opaque, shown and focused when built, not kept above others.
struct WindowConfig {
  std::string label;                 // unique among open windows
  std::string page;                  // asset file name, e.g. "index.html"
  std::string title;
  Size size{800, 600};               // inner size
  std::optional<Size> min_size;      // minimum inner size
  std::optional<Point> position;     // top-left corner; unset: the desktop places it
  bool centered = false;             // wins over position
  // Given, the window is placed on the primary monitor (else the first one)
  // each time it is shown, and again whenever the monitors change while it
  // is shown: `place` gives its top-left corner for that monitor. With no
  // monitor reported it stays where it was.
  std::function<Point(const Monitor&)> place;
  bool resizable = true;
  bool maximizable = true;
  // See-through. On an X server the window shows only the boxes the page's
  // body holds directly (their rounded border boxes, as the page lays them
  // out, moves and fades them; a box at half opacity or less has left),
  // each cut taken in the paint that shows the page's frame of it;
  // everything else is cut away, so the desktop shows there (on Xwayland
  // the window clears it to transparent itself, since not every compositor
  // there honours an X window's shape). Inside the
  // boxes the window is opaque: translucent paint of the page lies on
  // `background` (unset: black), and a box's drop shadow or glow outside
  // its border box is not shown. Elsewhere (Wayland) the window has an
  // alpha channel and the compositor blends the page's own paint.
  bool transparent = false;
  // The page's own background colour, for a light and for a dark desktop:
  // the window shows it until the page's first frame (unset: white); in a
  // see-through window, the ground beneath the page's boxes.
  struct Colour {
    double red, green, blue;  // 0 to 1
  };
  struct Background {
    Colour light, dark;
  };
  std::optional<Background> background;
  bool decorations = true;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;               // take focus when shown
  bool focusable = true;
  // On an X server the window is kept from the window manager
  // (override-redirect): it never gets the keyboard focus, whatever the
  // desktop does with the windows it manages when they map, and it is
  // raised above the others, a fullscreen one included, at each show. The
  // desktop then neither decorates, places nor lists it: it stands where
  // `position` and `place` put it. Elsewhere (Wayland) an ordinary window.
  bool unmanaged = false;
  std::string init_script;           // runs before the page's own scripts
  // Events whose last payload sent to the window goes again to its page
  // whenever the page starts listening for them: a page that comes later
  // than an event, or that is loaded again after its web process ended,
  // shows what the program last sent it.
  std::vector<std::string> replay_events;
};

namespace detail {
struct Core;
struct WindowState;
struct ReplyState;
struct TrayState;
}  // namespace detail

// Whether the web views draw their pages dark: the desktop asks for a dark
// variant of its theme (the GTK setting, a theme named "...-dark", or
// GTK_THEME ending in ":dark"). Call on the main thread after GTK is set up.
bool prefers_dark();

class App;
struct RunOptions;
Expected<int> run(RunOptions options);

// A window, by handle. The window requests change only what is on screen;
// they are dropped silently when the window has been closed.
class Window {
 public:
  const std::string& label() const;
  // False once the window is destroyed (closed by the user or the program).
  bool is_open() const;
  // The window's web process ended and its page waits to be loaded again
  // (see the reload rule in shell.cpp): the window shows no page meanwhile.
  // Any thread.
  bool page_lost() const;

  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  void unmaximize() const;
  void set_resizable(bool resizable) const;
  void set_maximizable(bool maximizable) const;
  void set_min_size(Size size) const;
  void set_size(Size size) const;
  void center() const;
  // Pointer input passes through the window while set.
  void set_ignore_cursor_events(bool ignore) const;
  void close() const;

  // Sends `event` with the JSON text `json` to this window's page; handlers
  // registered with fenro.listen(event, ...) get the parsed value. Events
  // from one thread arrive in the order they were emitted.
  void emit(std::string_view event, std::string json) const;

  // Main thread only; null once the window is closed.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

  bool operator==(const Window& other) const { return state_ == other.state_; }

 private:
  friend class App;
  friend struct detail::Core;
  explicit Window(std::shared_ptr<detail::WindowState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WindowState> state_;
};

// The answer to one command. Any thread; only the first answer counts. When
// every copy is dropped without an answer the page's promise is rejected
// with "command `<name>` gave no answer".
class Responder {
 public:
  void resolve(const nlohmann::json& result) const;
  // `json` must be one complete JSON text (e.g. "null", "{\"a\":1}").
  void resolve_json(std::string json) const;
  void reject(std::string error) const;

 private:
  friend struct detail::Core;
  explicit Responder(std::shared_ptr<detail::ReplyState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ReplyState> state_;
};

// One command call from a page.
struct Invocation {
  std::string command;
  std::string args_json;  // the argument object as the page's JSON.stringify wrote it
  Window window;          // the calling window
};

// Called on the main thread for every accepted command; it may answer at
// once or keep the responder and answer later from any thread.
using CommandHandler = std::function<void(const App& app, Invocation call, Responder reply)>;
// Runs once on the main thread after the shell stands, before the event loop.
using SetupHook = std::function<void(const App& app)>;

struct MenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  static MenuEntry item(std::string id, std::string text, bool enabled = true) {
    return MenuEntry{std::move(id), std::move(text), enabled, false};
  }
  static MenuEntry divider() { return MenuEntry{{}, {}, false, true}; }
};

struct TrayConfig {
  std::string id;
  std::vector<std::uint8_t> png;  // the icon image
  std::string tooltip;            // application indicators show none
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = false;  // application indicators always open the menu
  std::function<void(const App& app, const std::string& item_id)> on_menu;
  // Application indicators report no clicks on the icon: never called there.
  std::function<void(const App& app)> on_icon_click;
};

// The tray icon (an application indicator, libayatana-appindicator3 or
// libappindicator3 loaded at run time).
class Tray {
 public:
  void set_icon(std::vector<std::uint8_t> png) const;
  void set_item_text(std::string_view id, std::string text) const;
  void set_item_enabled(std::string_view id, bool enabled) const;
  void set_tooltip(std::string tooltip) const;  // kept; indicators show none
  // Main thread only: activates a menu item as a click would (for tests).
  bool activate_item(std::string_view id) const;

 private:
  friend class App;
  explicit Tray(std::shared_ptr<detail::TrayState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TrayState> state_;
};

// The application handle: cheap to copy, valid for the life of the process.
class App {
 public:
  const AppConfig& config() const;
  bool on_main_thread() const;
  // Runs `fn` on the main thread, after everything posted before it. Never
  // runs it once the shell has exited.
  void post(std::function<void()> fn) const;

  // The open window with this label. Any thread.
  std::optional<Window> get_window(std::string_view label) const;
  // Main thread only. Fails when the label is taken, the page is not among
  // the assets, or the call is made on another thread.
  Expected<Window> build_window(const WindowConfig& config) const;
  std::vector<Window> windows() const;

  // Events to every window, or to the window with `label` (lost when it is
  // not open). Any thread.
  void emit_all(std::string_view event, std::string json) const;
  void emit_to(std::string_view label, std::string_view event, std::string json) const;

  // Main thread only. The primary monitor, else the first one; none when the
  // display reports no monitor.
  std::optional<Monitor> primary_monitor() const;
  // Main thread only. Calls `fn` on the main thread when the desktop's theme
  // changes (theme name or dark preference).
  void on_theme_changed(std::function<void()> fn) const;

  // Main thread only. Fails when no application indicator library can be
  // loaded or the icon cannot be stored; the caller logs and goes on.
  Expected<Tray> create_tray(TrayConfig config) const;

  // Ends the event loop; run() returns `code`. Any thread.
  void exit(int code) const;

  // Application-wide shared state, one object per type. Any thread.
  template <typename T>
  void manage(std::shared_ptr<T> value) const {
    put_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(std::type_index(typeid(T))));
  }

 private:
  friend struct detail::Core;
  friend Expected<int> run(RunOptions options);
  explicit App(std::shared_ptr<detail::Core> c) : core_(std::move(c)) {}
  void put_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> get_state(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

struct RunOptions {
  AppConfig config;
  CommandHandler commands;  // none: every command is rejected
  SetupHook setup;
};

// Starts GTK and WebKit on the calling thread, runs the setup hook and the
// event loop until App::exit, closes every window and returns the exit code.
// Fails (with the reason) when the display cannot be opened or the config
// carries no assets.
Expected<int> run(RunOptions options);

}  // namespace fenro::shell
