// The overlay keeps out of the keyboard's way on each desktop the rig runs:
// openbox on an X server, and under Wayland (the program on Xwayland) sway,
// GNOME Shell and KWin. The overlay is the one the setup hook builds, shown
// through the requests the controller's user interface sends, with the page's
// own states: recording, the final pass, the "Copied" notice. At each stage
// the user types into the window that had the focus (a GTK entry), and during
// the notice presses Ctrl+V as it says: every key reaches the entry, which
// never loses the focus. On sway and openbox, whose pictures the tests read,
// the overlay is also seen on the screen over the entry made fullscreen, and
// on KWin and GNOME Shell in the look tests below.
// On sway (which draws every pixel of an X window whatever its shape), KWin
// and GNOME Shell the overlay's look is read back too, from each desktop's
// own screenshots: in its place, a notice's capsule alone over what is
// beneath it.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dictation/controller_ui.h"
#include "app/linux/dbus_runtime.h"
#include "app/linux/desktop.h"
#include "app/linux/tests/gnome_shell_support.h"
#include "app/linux/tests/insert_test_support.h"
#include "app/linux/tests/sway_session.h"
#include "app/shell/config.h"
#include "app/shell/shell.h"
#include "app/window/setup.h"
#include "app/window/shell_ui.h"
#ifdef FENRO_KWIN_TESTS
#include "app/linux/tests/kwin_keys.h"
#include "app/linux/tests/kwin_session.h"
#endif
// Last: Xlib's macros (None, Bool) would clash with the program's names.
#include <gdk/gdkx.h>

namespace fenro {
namespace {

using namespace std::chrono_literals;
using fenro::testing::Child;
namespace fs = std::filesystem;

// The keys a user presses on the desktop under test, into whatever window
// has the focus: lower-case letters, and the paste chord.
struct Keys {
  std::function<bool(char)> type;
  std::function<bool()> paste;
};

// evdev codes, for the desktops that take keys by code.
constexpr uint32_t kLeftCtrl = 29, kV = 47, kEscape = 1;
uint32_t evdev_code(char c) {
  switch (c) {
    case 'a': return 30;
    case 'b': return 48;
    case 'c': return 46;
    default: return 0;
  }
}

// A GTK 3 entry on the X display (Xwayland under Wayland), as the window
// the user dictates into.
class Entry {
 public:
  // Starts it; `nudge` runs while it waits for the focus (GNOME's overview
  // keeps the focus until Escape).
  ::testing::AssertionResult start(const fs::path& dir, const std::function<void()>& nudge = {}) {
    if (!launch(dir, false)) return ::testing::AssertionFailure() << "the entry could not be started";
    std::optional<std::string> line;
    for (int i = 0; i < 60 && !line; ++i) {
      line = process_.read_line(1s);
      if (!line && nudge) nudge();
    }
    if (!line || line->rfind("ready", 0) != 0) return ::testing::AssertionFailure() << "the entry never got the focus";
    window_ = std::strtoul(line->c_str() + 5, nullptr, 10);
    return ::testing::AssertionSuccess();
  }

  // Starts it without waiting for it: on the X display, or a native Wayland
  // window fullscreen from its first show.
  bool launch(const fs::path& dir, bool native_fullscreen) {
    log_ = dir / (native_fullscreen ? "native-entry.txt" : "entry.txt");
    setenv("GDK_BACKEND", native_fullscreen ? "wayland" : "x11", 1);
    if (native_fullscreen) setenv("FENRO_ENTRY_FULLSCREEN", "1", 1);
    const bool started = process_.start({FENRO_GTK_ENTRY_CLIENT, log_.string()}, true);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("FENRO_ENTRY_FULLSCREEN");
    return started;
  }

  // Asks the window manager to make the entry fullscreen, as the user's
  // key for it would. Main thread of the shell.
  bool fullscreen() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!window_ || !display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkWindow* w = gdk_x11_window_foreign_new_for_display(display, window_);
    if (!w) return false;
    gdk_window_fullscreen(w);
    gdk_display_flush(display);
    g_object_unref(w);
    return true;
  }

  // Asks the window manager to maximize the entry.
  bool maximize() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!window_ || !display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkWindow* w = gdk_x11_window_foreign_new_for_display(display, window_);
    if (!w) return false;
    gdk_window_maximize(w);
    gdk_display_flush(display);
    g_object_unref(w);
    return true;
  }

  std::string text() const {
    std::string last;
    for (const std::string& l : fenro::testing::read_lines(log_)) last = l;
    std::string out;
    for (size_t i = 5; i + 1 < last.size(); i += 2) out.push_back(char(std::stoi(last.substr(i, 2), nullptr, 16)));
    return out;
  }

  // What it reported about its focus since it got it ("focus 0" when it
  // lost it, "focus 1" when it came back).
  std::vector<std::string> focus_reports() {
    std::vector<std::string> out;
    while (auto line = process_.read_line(100ms)) out.push_back(*line);
    return out;
  }

  void stop() { process_.stop(); }

 private:
  Child process_;
  fs::path log_;
  unsigned long window_ = 0;  // its X window
};

// The test's own folder, removed with everything in it when the test ends,
// after the desktop and the clients it holds have ended (declared first).
struct Folder {
  explicit Folder(const std::string& name) : path(fenro::testing::make_temp_dir(name)) {}
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const fs::path path;
};

std::string state_json(OverlayState state) { return overlay_state_to_json(state); }

// What the run saw, for the test's verdict.
struct Outcome {
  int exit = -1;
  std::string stage;  // the stage where it stopped waiting
  std::string entry_text;
  std::vector<std::string> focus_reports;
  std::string not_seen;  // the dictation whose overlay was not seen on the screen in time
};

// A rectangle of the screen, or of a window, in pixels.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  Box grown(int by) const { return {x - by, y - by, width + 2 * by, height + 2 * by}; }
  bool operator==(const Box&) const = default;
};

// The largest difference of one colour channel between two pixels.
int channel_difference(unsigned a, unsigned b) {
  int most = 0;
  for (int shift : {16, 8, 0}) most = std::max(most, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
  return most;
}
bool dark_pixel(unsigned p) { return channel_difference(p, 0) < 0x80; }
bool light_pixel(unsigned p) { return channel_difference(p, 0xffffff) < 0x80; }

// A picture of a rectangle of the screen: its pixels row by row, 0xRRGGBB.
using Picture = std::function<std::optional<std::vector<unsigned>>(const Box&)>;

// Takes the pictures a test looks at while the overlay is shown, from a
// thread of its own. The shell's loop must never wait for one: a desktop
// takes a while to make a picture, on a loaded machine longer than a poll's
// interval, and a GLib timeout whose callback overran its interval is due
// again as soon as it returns; the loop then runs nothing but the poll and
// its peers, and none of the work of a lower priority (WebKit's messages
// from the page, GTK's painting) that brings the overlay onto the screen.
class Camera {
 public:
  explicit Camera(Picture take) : take_(std::move(take)) {}
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;
  ~Camera() { finish(); }

  // A picture of `box` begun after the last one this handed out, once it
  // is there; none until then (the first call starts taking it) and none
  // when the desktop made none. Polled from the shell's loop.
  std::optional<std::vector<unsigned>> operator()(const Box& box) {
    if (taking_) {
      {
        std::lock_guard lock(mutex_);
        if (!done_) return std::nullopt;
      }
      finish();
      if (box_ == box) return std::exchange(picture_, std::nullopt);
    }
    box_ = box;
    done_ = false;
    taking_ = true;
    thread_ = std::thread([this, box] {
      auto picture = take_(box);
      std::lock_guard lock(mutex_);
      picture_ = std::move(picture);
      done_ = true;
    });
    return std::nullopt;
  }

  // Waits for a picture under way, which is then dropped.
  void finish() {
    if (thread_.joinable()) thread_.join();
    taking_ = false;
  }

 private:
  Picture take_;
  std::thread thread_;
  bool taking_ = false;
  Box box_;
  std::mutex mutex_;  // guards the two below while a picture is taken
  bool done_ = false;
  std::optional<std::vector<unsigned>> picture_;
};

// Whether the pixel at (x, y) passes `test`, from a picture `camera` takes:
// false until it is there.
bool pixel_is(Camera& camera, int x, int y, bool (*test)(unsigned)) {
  auto p = camera(Box{x, y, 1, 1});
  return p && test((*p)[0]);
}

// Shows the overlay through recording, the final pass and the "Copied"
// notice; at each stage types one letter into the focused entry and waits
// (within `limit`) until the entry shows it; during the notice also pastes
// what the program left on the clipboard. One dictation after the other,
// each hidden before the next.
struct Dictation {
  std::function<bool()> prepare;  // before it starts (the desktop changed under the target)
  std::function<bool()> settled;  // then waited for (within the limit)
  // Whether the overlay is seen on the screen: waited for (within the same
  // limit) before the first key is typed; the keys go in either way. Both
  // polled from the shell's loop: a picture of the screen they look at comes
  // through a Camera.
  std::function<bool()> seen;
};
Outcome dictate_and_type(const Keys& keys, Entry& entry, std::vector<Dictation> dictations = {Dictation{}},
                         std::chrono::seconds limit = 60s) {
  Outcome out;
  size_t dictation = 0;
  struct Stage {
    const char* what;
    std::string json;
    char key;
    bool paste;
  };
  OverlayState::Recording recording;
  recording.key = "Ctrl";
  recording.key_name = "Right Ctrl";
  recording.key_verb = "Tap";
  recording.steps = {0.2f, 0.6f, 0.4f};
  recording.escape = true;
  const std::vector<Stage> stages = {
      {"recording", state_json(recording), 'a', false},
      {"the final pass", state_json(OverlayState::Finishing{0.5f}), 'b', false},
      {"the Copied notice", state_json(OverlayState::Message{"Copied: press Ctrl+V", NoticeKind::Copied, false}), 'c',
       true},
  };
  const std::string pasted = "dictated";
  std::optional<shell::Window> overlay;
  std::optional<OverlayWindowOps> ops;
  std::string expected;
  size_t next = 0;

  // Polls `ready` on the main loop, then runs `then`; past the limit runs
  // `late` where given, else ends the run with 97, `out.stage` telling what
  // never came.
  using Step = std::function<void()>;
  std::function<void(const shell::App&, std::string, std::function<bool()>, Step, Step)> wait =
      [&](const shell::App& app, std::string what, std::function<bool()> ready, Step then, Step late) {
        struct Poll {
          shell::App app;
          std::function<bool()> ready;
          Step then, late;
          std::chrono::steady_clock::time_point deadline;
          std::string what;
          Outcome* out;
        };
        auto* p = new Poll{app, std::move(ready), std::move(then), std::move(late),
                           std::chrono::steady_clock::now() + limit, std::move(what), &out};
        g_timeout_add(50, +[](gpointer data) -> gboolean {
          auto* p = static_cast<Poll*>(data);
          if (p->ready()) {
            p->then();
          } else if (std::chrono::steady_clock::now() < p->deadline) {
            return G_SOURCE_CONTINUE;
          } else if (p->late) {
            p->late();
          } else {
            p->out->stage = p->what;
            p->app.exit(97);
          }
          delete p;
          return G_SOURCE_REMOVE;
        }, p);
      };
  auto viewable = [&] {
    GtkWindow* g = overlay->gtk_window();
    GdkWindow* gdk = g ? gtk_widget_get_window(GTK_WIDGET(g)) : nullptr;
    return gdk && gdk_window_is_viewable(gdk);
  };

  std::function<void(const shell::App&)> run_stage;
  std::function<void(const shell::App&)> start = [&](const shell::App& app) {
    const Dictation& d = dictations[dictation];
    if (d.prepare && !d.prepare()) {
      out.stage = "preparing dictation " + std::to_string(dictation + 1);
      app.exit(96);
      return;
    }
    if (!d.settled) {
      run_stage(app);
      return;
    }
    wait(app, "the desktop prepared for dictation " + std::to_string(dictation + 1), d.settled,
         [&, app] { run_stage(app); }, {});
  };
  run_stage = [&](const shell::App& app) {
    if (next == stages.size()) {
      for (auto& r : entry.focus_reports()) out.focus_reports.push_back(r);
      ops->hide();
      wait(app, "the overlay hidden", [&] { return !viewable(); }, [&, app] {
        next = 0;
        if (++dictation == dictations.size()) app.exit(0);
        else start(app);
      }, {});
      return;
    }
    const Stage& s = stages[next];
    overlay->emit("overlay", s.json);
    if (next == 0) {
      ops->show();
      ops->pass_through();
    }
    // Typed once the overlay is up (and, where asked, seen on the screen;
    // when it is not seen in time the keys are still typed, and the outcome
    // tells).
    Step type = [&, app] {
      const Stage& s = stages[next];
      if (!keys.type(s.key)) {
        out.stage = std::string("typing during ") + s.what;
        app.exit(96);
        return;
      }
      expected += s.key;
      wait(app, std::string("the key typed during ") + s.what + " in the entry",
           [&] { return entry.text() == expected; },
           [&, app] {
             const Stage& s = stages[next];
             if (!s.paste) {
               ++next;
               run_stage(app);
               return;
             }
             // As the finisher leaves it when no key can be sent for the user.
             gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pasted.c_str(), -1);
             if (!keys.paste()) {
               out.stage = std::string("pasting during ") + s.what;
               app.exit(96);
               return;
             }
             expected += pasted;
             wait(app, std::string("Ctrl+V during ") + s.what + " in the entry",
                  [&] { return entry.text() == expected; },
                  [&, app] {
                    ++next;
                    run_stage(app);
                  },
                  {});
           },
           {});
    };
    wait(app, std::string("the overlay shown during ") + s.what, viewable,
         [&, app, type] {
           const auto& seen = dictations[dictation].seen;
           if (next > 0 || !seen) {
             type();
             return;
           }
           wait(app, "the overlay seen on the screen", seen, type, [&, type] {
             out.not_seen = "dictation " + std::to_string(dictation + 1);
             type();
           });
         },
         {});
  };

  shell::RunOptions o;
  o.config = shell::build_app_config();
  o.setup = [&](const shell::App& app) {
    overlay = build_overlay_window(app);
    if (!overlay) {
      out.stage = "building the overlay";
      app.exit(98);
      return;
    }
    linux::prepare_overlay_window(*overlay, 560, 124);
    ops = overlay_window_ops(*overlay);
    // The first show waits for the page, as a dictation's would.
    wait(app, "the overlay's page", [&] { return !webkit_web_view_is_loading(overlay->web_view()); },
         [&, app] { start(app); }, {});
  };
  auto result = shell::run(std::move(o));
  out.exit = result ? *result : -1;
  out.entry_text = entry.text();
  for (auto& r : entry.focus_reports()) out.focus_reports.push_back(r);
  if (!result) out.stage = result.error();
  return out;
}

::testing::AssertionResult kept_the_keys(const Outcome& o, const std::string& detail = "") {
  bool lost = false;
  for (const auto& r : o.focus_reports) lost |= r == "focus 0";
  if (o.exit == 0 && !lost && o.not_seen.empty()) return ::testing::AssertionSuccess();
  auto f = ::testing::AssertionFailure();
  if (!o.not_seen.empty()) f << "the overlay of " << o.not_seen << " was not seen on the screen; ";
  if (o.exit != 0) f << "stopped at " << o.stage << " (exit " << o.exit << "); ";
  if (lost) f << "the entry lost the focus while the overlay showed; ";
  if (!o.focus_reports.empty()) {
    f << "the entry's reports:";
    for (const auto& r : o.focus_reports) f << " \"" << r << "\"";
    f << "; ";
  }
  return f << "the entry shows \"" << o.entry_text << "\"" << detail;
}

// As start-up does for the program on a Wayland session with Xwayland, and
// what the web view needs on a machine without a GPU or an accessibility bus.
void program_environment(const fs::path& dir) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
}

// sway with Xwayland, in a folder of the test's own, and on it a GTK entry
// that has the keyboard focus: where each sway case starts. Ended in the
// reverse order: the entry, sway, the bus, the folder.
class SwayDesktop {
 public:
  explicit SwayDesktop(const std::string& name) : folder_(name) {}

  ::testing::AssertionResult start() {
    if (!bus_.start(folder_.path / "bus")) return ::testing::AssertionFailure() << "the session bus did not start";
    std::string why;
    if (!sway.start(folder_.path, &why)) return ::testing::AssertionFailure() << why;
    program_environment(folder_.path);
    auto started = entry.start(folder_.path);
    if (!started)
      started << "; focused: \"" << sway.focused_name() << "\"; sway's log:\n" << sway.log();
    return started;
  }

 private:
  Folder folder_;
  fenro::testing::PrivateBus bus_;

 public:
  fenro::testing::SwaySession sway;
  Entry entry;
};

// A picture of the sway session's screen.
Picture sway_picture(fenro::testing::SwaySession& sway) {
  return [&sway](const Box& b) { return sway.picture(b.x, b.y, b.width, b.height); };
}

// sway focuses every window it manages as it maps, whatever the window asks,
// and draws none of them over a fullscreen window.
TEST(OverlayFocus, SwayLeavesTheKeysWithTheFocusedWindowAndShowsTheOverlayOverAFullscreenOne) {
  SwayDesktop desktop("fenro-overlay-sway");
  ASSERT_TRUE(desktop.start());
  auto& sway = desktop.sway;
  const std::string target = sway.focused_name();
  // In the capsule's top band, a little below its border: dark wherever the
  // overlay is drawn (the capsule's smoke, or the window's own ground where
  // the desktop does not cut windows), light where the entry shows.
  const int x = (1280 - 560) / 2 + 280, y = 800 - 148 + 60;
  ASSERT_TRUE(fenro::testing::wait_until([&] {
    auto p = sway.pixel(x, y);
    return p && !dark_pixel(*p);
  })) << "the entry does not show where the overlay will";
  Keys keys{[&](char c) { return sway.type(std::string(1, c)); }, [&] { return sway.paste(); }};
  // One camera a dictation: a picture still under way when one gives up
  // waiting is never taken for the next one's.
  Camera first(sway_picture(sway)), second(sway_picture(sway));
  // First over the entry as it is, then with the entry fullscreen.
  const Outcome o = dictate_and_type(
      keys, desktop.entry,
      {Dictation{{}, {}, [&] { return pixel_is(first, x, y, dark_pixel); }},
       Dictation{[&] { return sway.message({"fullscreen", "enable"}).has_value(); },
                 [&] { return pixel_is(second, x, y, [](unsigned p) { return !dark_pixel(p); }); },
                 [&] { return pixel_is(second, x, y, dark_pixel); }}});
  EXPECT_TRUE(kept_the_keys(o, "; focused: \"" + sway.focused_name() + "\", before: \"" + target + "\""));
}

// Runs `steps` one after the other on the shell's main loop with the overlay
// built as start-up builds it. Each step is polled every 50 ms until it
// answers true, at most `limit` each; the first that never does is named in
// the result ("" when all did).
struct Step {
  std::string what;
  std::function<bool(const shell::Window&, const OverlayWindowOps&)> done;
};
std::string run_overlay_steps(std::vector<Step> steps, std::chrono::seconds limit = 30s) {
  std::string failed;
  std::optional<shell::Window> overlay;
  std::optional<OverlayWindowOps> ops;
  size_t next = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  shell::RunOptions o;
  o.config = shell::build_app_config();
  o.setup = [&](const shell::App& app) {
    overlay = build_overlay_window(app);
    if (!overlay) {
      failed = "building the overlay";
      app.exit(98);
      return;
    }
    linux::prepare_overlay_window(*overlay, 560, 124);
    ops = overlay_window_ops(*overlay);
    struct Ctx {
      shell::App app;
      std::function<gboolean()> tick;
    };
    auto* ctx = new Ctx{app, {}};
    ctx->tick = [&, app]() -> gboolean {
      while (next < steps.size()) {
        if (!steps[next].done(*overlay, *ops)) {
          if (std::chrono::steady_clock::now() < deadline) return G_SOURCE_CONTINUE;
          failed = steps[next].what;
          app.exit(97);
          return G_SOURCE_REMOVE;
        }
        ++next;
        deadline = std::chrono::steady_clock::now() + limit;
      }
      app.exit(0);
      return G_SOURCE_REMOVE;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, 50, +[](gpointer data) -> gboolean { return static_cast<Ctx*>(data)->tick(); },
                       ctx, +[](gpointer data) { delete static_cast<Ctx*>(data); });
  };
  auto result = shell::run(std::move(o));
  if (!result) return result.error();
  if (*result != 0 && failed.empty()) failed = "exit " + std::to_string(*result);
  return failed;
}

// The page's answer to `script` (a JSON text), asked once and awaited by
// polling: empty until it came.
class PageQuestion {
 public:
  explicit PageQuestion(std::string script) : script_(std::move(script)) {}
  // Asks the page once; true once its answer came.
  bool ask(const shell::Window& w) {
    if (!asked_) {
      asked_ = true;
      answer_ = std::make_shared<std::optional<std::string>>();
      auto* keep = new std::shared_ptr<std::optional<std::string>>(answer_);
      webkit_web_view_evaluate_javascript(
          w.web_view(), script_.c_str(), -1, nullptr, nullptr, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto* slot = static_cast<std::shared_ptr<std::optional<std::string>>*>(data);
            if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
              gchar* text = jsc_value_to_string(v);
              **slot = text ? text : "";
              g_free(text);
              g_object_unref(v);
            } else {
              **slot = "";
            }
            delete slot;
          },
          keep);
    }
    return answer_->has_value();
  }
  void again() { asked_ = false; }
  const std::string& answer() const { return **answer_; }

 private:
  std::string script_;
  bool asked_ = false;
  std::shared_ptr<std::optional<std::string>> answer_;
};

// An element's box in the window as the page lays it out, once `ready` (a
// script expression) holds; none while it does not.
PageQuestion element_box(const std::string& id, const std::string& ready) {
  return PageQuestion("(function () { if (!(" + ready + ")) return ''; var r = document.getElementById('" + id +
                      "').getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
}
std::optional<Box> parse_box(const std::string& text) {
  Box b;
  if (std::sscanf(text.c_str(), "%d %d %d %d", &b.x, &b.y, &b.width, &b.height) != 4 || b.width <= 0 || b.height <= 0)
    return std::nullopt;
  return b;
}

// One showing of the overlay over what `prepare` leaves beneath it: a wide
// recording with a note above it, then a short notice. What the screen
// must show then: the notice's capsule, and around it (beyond its shadow)
// exactly what was beneath before the overlay came.
struct Round {
  std::string name;
  std::function<bool()> prepare;
};
// Runs the rounds one after the other, the overlay hidden between them,
// looking at the screen through `camera`. "" when each showed the capsule
// alone, else what did not come and what the screen showed. `placed` gets
// where the overlay's window stood.
std::string show_notices_alone(Camera& camera, const Box& window, const std::vector<Round>& rounds,
                               std::optional<Box>* placed = nullptr) {
  OverlayState::Recording recording;
  recording.key = "Ctrl";
  recording.key_name = "Right Ctrl";
  recording.key_verb = "Tap";
  recording.steps = {0.2f, 0.9f, 0.4f, 0.7f};
  recording.latched = true;
  recording.escape = true;
  recording.note = "No microphone found · listening to a device whose name is long enough to fill the note's whole width";
  // Light: every channel bright (a window's ground, never a desktop's colour).
  auto light = [](unsigned p) { return channel_difference(p, 0xffffff) < 0x80; };
  auto dark = [](unsigned p) { return channel_difference(p, 0) < 0x60; };
  std::vector<std::unique_ptr<PageQuestion>> questions;
  std::optional<std::vector<unsigned>> beneath;
  std::optional<Box> note, capsule;
  std::string seen;  // what the last picture showed
  // Done once the page has answered where `question`'s element lies.
  auto laid_out = [](PageQuestion* question, std::optional<Box>& box) {
    return [question, &box](const shell::Window& w, const OverlayWindowOps&) {
      if (!question->ask(w)) return false;
      box = parse_box(question->answer());
      if (!box) question->again();
      return box.has_value();
    };
  };
  std::vector<Step> steps = {{"the overlay's page", [](const shell::Window& w, const OverlayWindowOps&) {
                                return !webkit_web_view_is_loading(w.web_view());
                              }}};
  for (const Round& round : rounds) {
    const std::string in = " (" + round.name + ")";
    auto* note_box = questions.emplace_back(std::make_unique<PageQuestion>(
        element_box("note", "!document.getElementById('note').hidden"))).get();
    auto* capsule_box = questions.emplace_back(std::make_unique<PageQuestion>(
        element_box("capsule", "document.getElementById('capsule').classList.contains('message')"))).get();
    const std::vector<Step> more = {
        {"preparing" + in, [&round](const shell::Window&, const OverlayWindowOps&) { return !round.prepare || round.prepare(); }},
        {"a light ground where the overlay comes" + in,
         [&](const shell::Window&, const OverlayWindowOps&) {
           beneath = camera(window);
           return beneath && std::all_of(beneath->begin(), beneath->end(), light);
         }},
        {"showing the recording" + in,
         [&](const shell::Window& w, const OverlayWindowOps& ops) {
           w.emit("overlay", state_json(recording));
           ops.show();
           ops.pass_through();
           return true;
         }},
        {"the note laid out" + in, laid_out(note_box, note)},
        {"the note seen on the screen" + in,
         [&](const shell::Window& w, const OverlayWindowOps&) {
           if (placed) {
             GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
             Box at{0, 0, window.width, window.height};
             if (gdk) gdk_window_get_origin(gdk, &at.x, &at.y);
             *placed = at;
           }
           auto p = camera({window.x + note->x + note->width / 2, window.y + note->y + note->height / 2, 1, 1});
           return p && dark((*p)[0]);
         }},
        {"showing the notice" + in,
         [&](const shell::Window& w, const OverlayWindowOps&) {
           w.emit("overlay", state_json(OverlayState::Message{"Cancelled", NoticeKind::Cancelled, false}));
           return true;
         }},
        {"the notice laid out" + in, laid_out(capsule_box, capsule)},
        {"the notice's capsule alone on the screen" + in,
         [&](const shell::Window&, const OverlayWindowOps&) {
           auto now = camera(window);
           if (!now) return false;
           // Its drop shadow reaches 16 px beyond it.
           const Box kept = capsule->grown(16);
           int differ = 0, most = 0;
           Box bounds{window.width, window.height, 0, 0};  // of the differences: left, top, right, bottom
           for (int y = 0; y < window.height; ++y)
             for (int x = 0; x < window.width; ++x) {
               if (kept.contains(x, y)) continue;
               const size_t i = size_t(y) * window.width + x;
               const int d = channel_difference((*now)[i], (*beneath)[i]);
               if (d <= 8) continue;
               ++differ;
               most = std::max(most, d);
               bounds.x = std::min(bounds.x, x), bounds.y = std::min(bounds.y, y);
               bounds.width = std::max(bounds.width, x), bounds.height = std::max(bounds.height, y);
             }
           // Inside the capsule's right end, past its text: its smoke.
           const unsigned inside =
               (*now)[size_t(capsule->y + capsule->height / 2) * window.width + capsule->x + capsule->width - 12];
           seen = "outside the capsule (" + std::to_string(capsule->x) + "," + std::to_string(capsule->y) + " " +
                  std::to_string(capsule->width) + "x" + std::to_string(capsule->height) + ") " +
                  std::to_string(differ) + " pixels differ from what was beneath, by up to " + std::to_string(most) +
                  ", within x " + std::to_string(bounds.x) + ".." + std::to_string(bounds.width) + ", y " +
                  std::to_string(bounds.y) + ".." + std::to_string(bounds.height) + "; inside it " +
                  (dark(inside) ? "its smoke" : "no smoke");
           return differ == 0 && dark(inside);
         }},
        {"hiding" + in,
         [&](const shell::Window& w, const OverlayWindowOps& ops) {
           GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
           if (gdk && gdk_window_is_viewable(gdk)) {
             ops.hide();
             return false;
           }
           return true;
         }},
    };
    steps.insert(steps.end(), more.begin(), more.end());
  }
  const std::string failed = run_overlay_steps(std::move(steps), 15s);
  camera.finish();
  return failed.empty() ? "" : "stopped at " + failed + "; " + seen;
}

// sway does not cut an X window to its shape: it draws the window's every
// pixel, blended by its alpha where the window has one. After a wide
// recording with a note above it, a short notice shows its capsule alone,
// in its place, over a window and over a fullscreen one: nothing of the
// earlier state, and no ground of the window's own, stands around it.
TEST(OverlayLook, SwayShowsTheNoticesCapsuleAloneInItsPlaceOverAWindowAndAFullscreenOne) {
  SwayDesktop desktop("fenro-overlay-look-sway");
  ASSERT_TRUE(desktop.start());
  auto& sway = desktop.sway;
  // Where the overlay is placed on the 1280 × 800 output, over the entry,
  // which sway tiles over the whole output.
  const Box window{(1280 - 560) / 2, 800 - 148, 560, 124};
  Camera camera(sway_picture(sway));
  std::optional<Box> placed;
  EXPECT_EQ(show_notices_alone(camera, window,
                               {{"over a window", {}},
                                {"over a fullscreen window",
                                 [&] { return sway.message({"fullscreen", "enable"}).has_value(); }}},
                               &placed),
            "");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->x, window.x);
  EXPECT_EQ(placed->y, window.y);
}

TEST(OverlayFocus, GnomeShellLeavesTheKeysWithTheFocusedWindow) {
  fenro::testing::GnomeShell shell;
  std::string why;
  ASSERT_TRUE(shell.start(&why)) << why;
  program_environment(shell.dir());
  Entry entry;
  ASSERT_TRUE(entry.start(shell.dir(), [&] { shell.tap(kEscape); }));
  Keys keys{[&](char c) { return shell.tap(evdev_code(c)); },
            [&] { return shell.key(kLeftCtrl, true) && shell.tap(kV) && shell.key(kLeftCtrl, false); }};
  EXPECT_TRUE(kept_the_keys(dictate_and_type(keys, entry)));
  entry.stop();
  shell.stop();
}

// A picture of the screen from GNOME Shell's screenshot service, which
// serves only the desktop's own screenshot tools: the test's connection
// takes the name of one. The picture goes to a file in `dir`. None when
// the shell did not take it.
class GnomePictures {
 public:
  explicit GnomePictures(fs::path dir) : dir_(std::move(dir)) {}
  ~GnomePictures() { linux::dbus::close_connection(bus_); }
  std::optional<std::vector<unsigned>> operator()(const Box& b) {
    std::optional<std::vector<unsigned>> out;
    if (!bus_) bus_ = linux::dbus::connect_session_bus("org.gnome.Screenshot").connection;
    if (!bus_) return out;
    const fs::path file = dir_ / ("picture-" + std::to_string(++count_) + ".png");
    auto reply = linux::dbus::call_method(bus_.get(), "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                          "org.gnome.Shell.Screenshot", "ScreenshotArea",
                                          g_variant_new("(iiiibs)", b.x, b.y, b.width, b.height, FALSE, file.c_str()),
                                          10000);
    if (reply.error) {
      error_ = reply.error->text;
      return out;
    }
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    std::error_code ec;
    fs::remove(file, ec);
    if (!pb) return out;
    if (gdk_pixbuf_get_width(pb) == b.width && gdk_pixbuf_get_height(pb) == b.height) {
      const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
      const guchar* px = gdk_pixbuf_read_pixels(pb);
      out.emplace();
      for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
          const guchar* p = px + y * stride + x * n;
          out->push_back((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]);
        }
    }
    g_object_unref(pb);
    return out;
  }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  linux::dbus::Connection bus_;
  int count_ = 0;
  std::string error_;
};

// GNOME Shell cuts an X window to its shape and blends its alpha: over a
// maximized window, over an Xwayland window made fullscreen and over a
// native Wayland one fullscreen from its start, the overlay stands in its
// place, its notice's capsule alone.
TEST(OverlayLook, GnomeShellShowsTheCapsuleInItsPlaceOverAMaximizedAndAFullscreenWindow) {
  fenro::testing::GnomeShell shell;
  std::string why;
  ASSERT_TRUE(shell.start(&why)) << why;
  program_environment(shell.dir());
  Entry entry;
  ASSERT_TRUE(entry.start(shell.dir(), [&] { shell.tap(kEscape); }));
  // The 1280 × 800 virtual monitor.
  const Box window{(1280 - 560) / 2, 800 - 148, 560, 124};
  GnomePictures pictures(shell.dir());
  Camera camera(std::ref(pictures));
  // A fullscreen window has taken the screen once it covers the top bar,
  // whose dark band stands above a maximized one: its left part, since the
  // shell's own notifications come down over the middle, below the window's
  // border. None until the picture is there.
  auto covers_the_top_bar = [&]() -> std::optional<bool> {
    auto strip = camera(Box{40, 12, 300, 1});
    if (!strip) return std::nullopt;
    return std::all_of(strip->begin(), strip->end(), light_pixel);
  };
  bool asked = false, started = false, native_started = false;
  Entry native;
  std::optional<Box> placed;
  EXPECT_EQ(show_notices_alone(camera, window,
                               {{"over a maximized window",
                                 [&] { return entry.maximize() && covers_the_top_bar() == false; }},
                                {"over a fullscreen Xwayland window",
                                 [&] {
                                   if (!asked) asked = entry.fullscreen();
                                   return asked && covers_the_top_bar() == true;
                                 }},
                                {"over a fullscreen native window",
                                 [&] {
                                   if (!started) {
                                     started = true;
                                     entry.stop();
                                     native_started = native.launch(shell.dir(), true);
                                   }
                                   return native_started && covers_the_top_bar() == true;
                                 }}},
                               &placed),
            "")
      << pictures.error();
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->x, window.x);
  EXPECT_EQ(placed->y, window.y);
  native.stop();
  entry.stop();
  shell.stop();
}

#ifdef FENRO_KWIN_TESTS
TEST(OverlayFocus, KwinLeavesTheKeysWithTheFocusedWindow) {
  const Folder folder("fenro-overlay-kwin");
  const fs::path& dir = folder.path;
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  fenro::testing::PrivateBus bus;
  ASSERT_TRUE(bus.start(dir / "bus"));
  fenro::testing::KwinSession kwin;
  ASSERT_TRUE(kwin.start(dir)) << fenro::testing::read_file(dir / "kwin.log");
  fenro::testing::KwinKeys fake;
  ASSERT_TRUE(fake.connect()) << "KWin offers no fake input";
  program_environment(dir);
  Entry entry;
  ASSERT_TRUE(entry.start(dir));
  Keys keys{[&](char c) { return fake.chord({evdev_code(c)}); }, [&] { return fake.chord({kLeftCtrl, kV}); }};
  EXPECT_TRUE(kept_the_keys(dictate_and_type(keys, entry)));
  entry.stop();
  kwin.stop();
  bus.stop();
}

// A picture of the screen from KWin's own screenshot service (the session
// lets every client use it), which writes the image into a pipe: none when
// it did not.
std::optional<std::vector<unsigned>> kwin_picture(const Box& b) {
  std::optional<std::vector<unsigned>> out;
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return out;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    g_object_unref(bus);
    return out;
  }
  GUnixFDList* list = g_unix_fd_list_new();
  const int index = g_unix_fd_list_append(list, fds[1], nullptr);  // a copy
  close(fds[1]);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureArea",
      g_variant_new("(iiuua{sv}h)", b.x, b.y, guint32(b.width), guint32(b.height), &options, index),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, list, nullptr, nullptr, nullptr);
  g_object_unref(list);
  std::string data;
  guint32 width = 0, height = 0, stride = 0, format = 0;
  if (reply) {
    GVariant* results = g_variant_get_child_value(reply, 0);
    g_variant_lookup(results, "width", "u", &width);
    g_variant_lookup(results, "height", "u", &height);
    g_variant_lookup(results, "stride", "u", &stride);
    g_variant_lookup(results, "format", "u", &format);
    g_variant_unref(results);
    g_variant_unref(reply);
    // Written once the answer went; the pipe ends when it is whole.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      data.append(chunk, size_t(n));
    }
  }
  close(fds[0]);
  g_object_unref(bus);
  // Qt's image formats: 4, 5, 6 hold each pixel as one native 32-bit ARGB
  // value; 16, 17, 18 as the bytes R, G, B, A.
  const bool argb = format >= 4 && format <= 6, rgba = format >= 16 && format <= 18;
  if (int(width) != b.width || int(height) != b.height || (!argb && !rgba) || data.size() < size_t(stride) * height)
    return out;
  out.emplace();
  for (guint32 y = 0; y < height; ++y)
    for (guint32 x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + size_t(y) * stride + 4 * x);
      if (argb) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        out->push_back(v & 0xffffff);
      } else {
        out->push_back((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]);
      }
    }
  return out;
}

// KWin draws an X window within its shape, but goes on showing there what
// an earlier, larger shape held: the note and the recording's capsule under
// a notice. Over a maximized and over a fullscreen window, the overlay
// stands in its place above them, its notice's capsule alone.
TEST(OverlayLook, KwinShowsTheCapsuleInItsPlaceOverAMaximizedAndAFullscreenWindow) {
  const Folder folder("fenro-overlay-look-kwin");
  const fs::path& dir = folder.path;
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  // The session's KWin serves a screenshot to any client of the test's.
  setenv("KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1", 1);
  fenro::testing::PrivateBus bus;
  ASSERT_TRUE(bus.start(dir / "bus"));
  fenro::testing::KwinSession kwin;
  ASSERT_TRUE(kwin.start(dir)) << fenro::testing::read_file(dir / "kwin.log");
  program_environment(dir);
  Entry entry;
  ASSERT_TRUE(entry.start(dir));
  // The 1024 × 768 screen; centred, its bottom edge 24 px above the screen's.
  const Box window{(1024 - 560) / 2, 768 - 148, 560, 124};
  Camera camera(kwin_picture);
  std::optional<Box> placed;
  EXPECT_EQ(show_notices_alone(camera, window,
                               {{"over a maximized window", [&] { return entry.maximize(); }},
                                {"over a fullscreen window", [&] { return entry.fullscreen(); }}},
                               &placed),
            "");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->x, window.x);
  EXPECT_EQ(placed->y, window.y);
  entry.stop();
  kwin.stop();
  bus.stop();
}
#endif

// A picture of the X server's root window, which is the screen where no
// compositor runs, over a connection of its own: xcb may be used from any
// thread, GDK only from the shell's. Pixels of 24-bit colour in 32 bits,
// least significant byte first (the test's Xvfb); none otherwise.
std::optional<std::vector<unsigned>> x_root_picture(const Box& b) {
  std::optional<std::vector<unsigned>> out;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return out;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  bool words = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    words |= f.data->depth == 24 && f.data->bits_per_pixel == 32;
  if (screen->root_depth == 24 && words && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(b.x), int16_t(b.y), uint16_t(b.width),
                      uint16_t(b.height), ~0u),
        nullptr);
    const size_t count = size_t(b.width) * size_t(b.height);
    if (image && size_t(xcb_get_image_data_length(image)) >= 4 * count) {
      const uint8_t* data = xcb_get_image_data(image);
      out.emplace();
      for (size_t i = 0; i < count; ++i) {
        std::uint32_t v;
        std::memcpy(&v, data + 4 * i, 4);
        out->push_back(v & 0xffffff);
      }
    }
    std::free(image);
  }
  xcb_disconnect(c);
  return out;
}

// openbox, a window manager of the X desktops, on the test's own X server
// (no compositor: the root window's picture is the screen). It keeps a
// fullscreen window above the windows kept above the others, so only a window
// it does not manage is seen over it.
TEST(OverlayFocus, OpenboxLeavesTheKeysWithTheFullscreenWindowAndShowsTheOverlayOverIt) {
  const Folder folder("fenro-overlay-openbox");
  const fs::path& dir = folder.path;
  fenro::testing::PrivateBus bus;
  ASSERT_TRUE(bus.start(dir / "bus"));
  fenro::testing::Xvfb x;
  ASSERT_TRUE(x.start());
  program_environment(dir);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  Child openbox;
  ASSERT_TRUE(openbox.start({"openbox", "--sm-disable"}, false));
  // A window manager that stands names itself on the root window.
  ASSERT_TRUE(fenro::testing::wait_until([] {
    std::string out;
    return fenro::testing::run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) == 0 &&
           out.find("window id") != std::string::npos;
  }));
  Entry entry;
  ASSERT_TRUE(entry.start(dir));
  Keys keys{[&](char c) { return fenro::testing::run({"xdotool", "type", std::string(1, c)}) == 0; },
            [&] { return fenro::testing::run({"xdotool", "key", "ctrl+v"}) == 0; }};
  // The screen is 640 × 480; the point is in the capsule's top band, as on
  // sway.
  const int px = (640 - 560) / 2 + 280, py = 480 - 148 + 60;
  Camera camera(x_root_picture);
  // The entry goes fullscreen before the dictation: its ground shows where
  // the capsule will.
  const Outcome o = dictate_and_type(keys, entry,
                                     {Dictation{[&] { return entry.fullscreen(); },
                                                [&] { return pixel_is(camera, px, py, light_pixel); },
                                                [&] { return pixel_is(camera, px, py, dark_pixel); }}});
  EXPECT_TRUE(kept_the_keys(o));
  entry.stop();
  openbox.stop();
  x.stop();
  bus.stop();
}

}  // namespace
}  // namespace fenro
