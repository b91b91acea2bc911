// The setup hook itself on the real window shell (Xvfb and a private session
// bus, started by the test program): what it builds, in its order, the tray's
// entries, the settings window at a first start, the D-Bus action that
// brings the window back, and the overlay window's place as the screen
// changes under it. The model server is a closed loopback port, so the
// model load it starts ends in an error without leaving the machine.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/desktop.h"
#include "app/linux/tests/process_test_support.h"
#include "app/linux/instance.h"
#include "app/shell/config.h"
#include "app/shell/shell.h"
#include "app/window/commands.h"
#include "app/window/setup.h"
#include "app/window/shell_ui.h"
#include "app/window/tray.h"
#include "app/tests/shell_wait.h"
#include "app/tests/test_env.h"
#include "fenro-core/log.h"

namespace fenro {
namespace {

using fenro::testing::when;

std::mutex g_log_mu;
std::vector<std::string> g_lines;
void keep_lines(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_log_mu);
  g_lines.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
}


bool window_shown(const shell::App& app, std::string_view label) {
  auto w = app.get_window(label);
  if (!w) return false;
  GtkWindow* g = w->gtk_window();
  return g && gtk_widget_get_visible(GTK_WIDGET(g));
}

// The index of the first line holding `part`, or -1.
int line_of(const std::vector<std::string>& lines, std::string_view part) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
  return -1;
}

std::vector<std::uint8_t> rgba(GdkPixbuf* image) {
  std::vector<std::uint8_t> out;
  if (!image || gdk_pixbuf_get_n_channels(image) != 4) return out;
  const int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
  for (int y = 0; y < h; ++y) {
    const guchar* row = gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image);
    out.insert(out.end(), row, row + w * 4);
  }
  return out;
}

// The icon GTK gives every window without one of its own is the first
// package icon.
bool default_icon_is_package_icon() {
  GdkPixbuf* file = gdk_pixbuf_new_from_file(FENRO_SOURCE_DIR "/app/shell/icons/32x32.png", nullptr);
  auto expected = rgba(file);
  if (file) g_object_unref(file);
  GList* icons = gtk_window_get_default_icon_list();
  bool same = icons && !expected.empty() && rgba(GDK_PIXBUF(icons->data)) == expected;
  g_list_free(icons);
  return same;
}

// The package icons, installed as a package installs them: each name that a
// desktop entry gives resolves in the icon theme to a file of the size asked.
TEST(PackageIcons, DesktopEntriesIconNamesResolveToInstalledIconsOfEachSize) {
  testing::TempDir prefix;
  std::string install = std::string(FENRO_CMAKE) + " --install " FENRO_BINARY_DIR " --component icons --prefix " +
                        prefix.path() + " >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  std::string installed = prefix / "share/icons";
  const char* path[] = {installed.c_str(), "/usr/share/icons"};
  gtk_icon_theme_set_search_path(theme, path, 2);
  gtk_icon_theme_set_custom_theme(theme, "hicolor");

  std::vector<std::string> names;
  for (const std::string& entry : {linux::autostart_entry_text("/opt/fenro").value_or(""), linux::applications_entry_text("/opt/fenro").value_or("")}) {
    auto at = entry.find("\nIcon=");
    ASSERT_NE(at, std::string::npos) << entry;
    at += 6;
    names.push_back(entry.substr(at, entry.find('\n', at) - at));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"fenro", "com.torvex.Fenro"}));
  for (const auto& name : names) {
    for (int size : {32, 128, 256, 512}) {
      GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE);
      ASSERT_NE(info, nullptr) << name << " " << size;
      std::string file = gtk_icon_info_get_filename(info);
      int width = 0, height = 0;
      gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
      EXPECT_EQ(file.rfind(installed, 0), 0u) << file;
      EXPECT_EQ(width, size) << file;
      EXPECT_EQ(height, size) << file;
      g_object_unref(info);
    }
  }
  g_object_unref(theme);
}

// A nested X server (Xephyr, a window on the test's own Xvfb) whose screen
// RandR resizes, as a desktop's display settings do; the shell runs on it.
class ResizableDisplay {
 public:
  ResizableDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      const std::string fd = std::to_string(fds[1]);
      execlp("Xephyr", "Xephyr", "-displayfd", fd.c_str(), "-screen", "1280x1024", "-resizeable", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      char c = 0;
      if (poll(&p, 1, 30000) <= 0 || read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~ResizableDisplay() { fenro::testing::stop_process(pid_); }
  ResizableDisplay(const ResizableDisplay&) = delete;
  ResizableDisplay& operator=(const ResizableDisplay&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }
  // The screen's new size, through the RandR tool as a user would set it.
  bool resize(int width, int height) const {
    const std::string command = "DISPLAY=" + name_ + " xrandr -s " + std::to_string(width) + "x" +
                                std::to_string(height) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The overlay as the hook builds it, shown and hidden through the requests
// the controller's user interface sends, while the screen changes size
// between two shows and while it is shown: each time it stands wholly on
// the screen as it is then, centred, its bottom edge 24 px above the
// screen's. A move made while it is shown is followed by shows at places
// it was given before that move: each of those lands there too.
TEST(OverlayPlacement, EachShowFindsThePrimaryMonitorAsItIsThen) {
  struct Case {
    const char* what;
    int width, height;  // the screen's size
    bool while_shown;   // changed while the overlay is up
  };
  const Case cases[] = {
      {"the screen as it started", 1280, 1024, false},
      {"a smaller screen", 1024, 768, false},
      {"a change while it is shown", 800, 600, true},
      {"the smaller screen again, after the move", 1024, 768, false},
      {"the same screen at the next show", 1024, 768, false},
      {"the smallest screen", 800, 600, false},
      {"the larger screen while it is shown", 1280, 1024, true},
      {"the smallest screen again, after the move", 800, 600, false},
      {"the larger screen again", 1280, 1024, false},
  };
  ResizableDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xephyr did not start";
  setenv("DISPLAY", display.name().c_str(), 1);
  struct Seen {
    std::string what;
    int x = 0, y = 0;
    bool shown = false;
  };
  std::vector<Seen> seen;
  size_t next = 0;
  std::optional<shell::Window> overlay;
  std::optional<OverlayWindowOps> ops;

  auto where = [&](Seen& out) {
    GtkWindow* g = overlay->gtk_window();
    GdkWindow* gdk = g ? gtk_widget_get_window(GTK_WIDGET(g)) : nullptr;
    out.shown = gdk && gdk_window_is_viewable(gdk);
    if (out.shown) gdk_window_get_origin(gdk, &out.x, &out.y);  // asks the server
  };
  auto expected = [](const Case& c) { return std::array{(c.width - 560) / 2, c.height - 148}; };
  std::function<void(const shell::App&)> run_case = [&](const shell::App& app) {
    if (next == std::size(cases)) {
      app.exit(0);
      return;
    }
    const Case& c = cases[next];
    seen.push_back({c.what});
    const auto want = expected(c);
    auto settle = [&, app, want] {
      when(app, [&, want] {
        where(seen.back());
        return seen.back().shown && seen.back().x == want[0] && seen.back().y == want[1];
      }, [&, app] {
        ops->hide();
        when(app, [&] { return !overlay->gtk_window() || !gtk_widget_get_visible(GTK_WIDGET(overlay->gtk_window())); },
             [&, app] {
               ++next;
               run_case(app);
             });
      });
    };
    if (c.while_shown) {
      ops->show();
      ASSERT_TRUE(display.resize(c.width, c.height)) << c.what;
      settle();
      return;
    }
    // Changed while hidden, as between two dictations: the shell has seen
    // the new screen by the next show.
    ASSERT_TRUE(display.resize(c.width, c.height)) << c.what;
    when(app, [app, c] {
      const auto m = app.primary_monitor();
      return m && m->width == c.width && m->height == c.height;
    }, [&, settle] {
      ops->show();
      settle();
    });
  };

  shell::RunOptions o;
  o.config = shell::build_app_config();
  o.setup = [&](const shell::App& app) {
    overlay = build_overlay_window(app);
    if (!overlay) {
      app.exit(98);
      return;
    }
    linux::prepare_overlay_window(*overlay, 560, 124);
    ops = overlay_window_ops(*overlay);
    // The first show waits for the page, as a dictation's would.
    when(app, [&] { return !webkit_web_view_is_loading(overlay->web_view()); }, [&, app] { run_case(app); }, 60);
  };
  auto result = shell::run(std::move(o));
  ASSERT_TRUE(result) << result.error();
  for (size_t i = 0; i < seen.size(); ++i) {
    const Case& c = cases[i];
    const Seen& s = seen[i];
    EXPECT_TRUE(s.shown) << s.what;
    EXPECT_EQ((std::array{s.x, s.y}), expected(c)) << s.what;
    EXPECT_TRUE(s.x >= 0 && s.y >= 0 && s.x + 560 <= c.width && s.y + 124 <= c.height)
        << s.what << ": not wholly on the " << c.width << "x" << c.height << " screen at " << s.x << "," << s.y;
  }
  EXPECT_EQ(*result, 0) << "stopped in: " << (seen.empty() ? "" : seen.back().what);
}

TEST(SetupHook, BuildsTheProgramInOrderOnTheRealShell) {
  setenv("FENRO_MODEL_HUB", "https://127.0.0.1:9", 1);
  setenv("FENRO_MODEL_SERVER", "https://127.0.0.1:9", 1);
  log::set_sink(keep_lines);
  // As start-up does before the shell: this process owns the bus name.
  ASSERT_TRUE(linux::acquire_instance());

  Settings settings = default_settings();
  auto state = std::make_shared<AppState>(settings, Speed{});
  SetupArgs args{settings, /*first_run=*/true, /*start_hidden=*/false};

  // What the hook left behind when it returned, read on the main thread.
  struct Seen {
    bool overlay = false, overlay_hidden = false, ui = false, context = false, tray = false;
    bool controller = false;
    std::uint64_t loads = 0;
    bool dbus_answered = false;
    bool window_icon = false;
  } seen;
  std::atomic<bool> dbus_done{false};
  std::optional<std::string> dbus_error;
  std::thread caller;

  shell::RunOptions o;
  o.config = shell::build_app_config();
  o.commands = invoke_handler;
  o.setup = [&](const shell::App& app) {
    setup(app, state, args);
    auto overlay = app.get_window("overlay");
    seen.overlay = overlay.has_value();
    seen.overlay_hidden = !window_shown(app, "overlay");
    seen.ui = app.state<ShellUi>() != nullptr;
    auto ctx = app.state<UiContext>();
    seen.context = ctx != nullptr;
    seen.tray = ctx && ctx->shell->has_tray();
    seen.controller = state->controller.get().has_value();
    seen.loads = state->load_generation.load();
    seen.window_icon = default_icon_is_package_icon();
    if (!ctx) {
      app.exit(98);
      return;
    }
    // A first start opens the settings window. The tray's "Settings…" entry
    // brings it back once it is closed; then the D-Bus ShowSettings action.
    when(app, [app] { return window_shown(app, "settings"); }, [&, app, ctx] {
      app.get_window("settings")->close();
      when(app, [app] { return !app.get_window("settings"); }, [&, app, ctx] {
        on_tray_menu(ctx, "settings");
        when(app, [app] { return window_shown(app, "settings"); }, [&, app, ctx] {
          app.get_window("settings")->close();
          when(app, [app] { return !app.get_window("settings"); }, [&, app, ctx] {
            caller = std::thread([&] {
              dbus_error = linux::call_instance_method("ShowSettings");
              dbus_done = true;
            });
            when(app, [&, app] { return dbus_done.load() && window_shown(app, "settings"); }, [&, app, ctx] {
              seen.dbus_answered = !dbus_error;
              // The load that the hook started ends (here with the closed
              // server's error); then "Quit Fenro" ends the loop.
              when(app, [state] { return std::holds_alternative<ModelStatus::Error>(state->model_status->get().value); },
                   [ctx] { on_tray_menu(ctx, "quit"); });
            });
          });
        });
      });
    });
  };
  auto result = shell::run(std::move(o));
  if (caller.joinable()) caller.join();
  log::set_sink(nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);

  EXPECT_TRUE(seen.overlay) << "the overlay window";
  EXPECT_TRUE(seen.overlay_hidden) << "the overlay waits hidden";
  EXPECT_TRUE(seen.ui && seen.context) << "the user interface is managed state";
  EXPECT_TRUE(seen.tray) << "the tray";
  EXPECT_TRUE(seen.controller) << "the controller's handle is stored";
  EXPECT_EQ(seen.loads, 1u) << "one model load started";
  EXPECT_TRUE(seen.dbus_answered) << (dbus_error ? *dbus_error : "");
  EXPECT_TRUE(seen.window_icon) << "the windows' default icon is icons/32x32.png";

  std::vector<std::string> lines;
  {
    std::lock_guard lock(g_log_mu);
    lines = g_lines;
  }
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // The steps that leave a line, in the hook's order: the portal registration,
  // the key sources, then the model load (its download, refused here).
  const char* order[] = {"portals: not registered", "dictation key: X11", "downloading the speech model",
                         "model: the model could not be downloaded"};
  int last = -1;
  for (const char* part : order) {
    int at = line_of(lines, part);
    EXPECT_GT(at, last) << part << "\n" << all;
    last = std::max(last, at);
  }
  // As the program does at its end: the threads the hook started (controller,
  // key sources, bus watcher) may still run, so no static destructor may run
  // under them. This case is the file's last.
  std::printf("%s\n", ::testing::Test::HasFailure() ? "[  FAILED  ] SetupHook" : "[       OK ] SetupHook");
  std::fflush(stdout);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace fenro
