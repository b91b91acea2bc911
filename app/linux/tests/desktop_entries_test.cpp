// Desktop entries, the installed icon, the program path and its quoting,
// the panel colour, the default handler, the sandbox test and the overlay
// window's hints.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>

#include "app/linux/desktop.h"
#include "app/linux/tests/desktop_test_support.h"

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(QuoteExecArg, PlainPathsStayOthersAreQuoted) {
  struct Case {
    std::string in, arg, desktop;
  } cases[] = {
      {"/opt/Fenro/fenro", "/opt/Fenro/fenro", "/opt/Fenro/fenro"},
      {"", "", ""},
      {"/usr/bin/fenro-1.0_x", "/usr/bin/fenro-1.0_x", "/usr/bin/fenro-1.0_x"},
      {"/opt/My App/fenro", "\"/opt/My App/fenro\"", "\"/opt/My App/fenro\""},
      {"/a\"b/fenro", "\"/a\\\"b/fenro\"", "\"/a\\\\\"b/fenro\""},
      {"/a\\b", "\"/a\\\\b\"", "\"/a\\\\\\\\b\""},
      {"/home/zoë/fenro", "\"/home/zoë/fenro\"", "\"/home/zoë/fenro\""},
      {"/x$y'z", "\"/x\\$y'z\"", "\"/x\\\\$y'z\""},
      {"/`id`/100%c", "\"/\\`id\\`/100%c\"", "\"/\\\\`id\\\\`/100%%c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_exec_arg(c.in), c.arg) << c.in;
    EXPECT_EQ(desktop_exec_arg(c.in), c.desktop) << c.in;
  }
  const std::string bad_paths[] = {"/a\nb", "/a\rb", "/a\tb", std::string("/a\0b", 4), "/a\x7f", "/\xc3(", "/\xff"};
  for (const auto& bad : bad_paths) {
    EXPECT_EQ(desktop_exec_arg(bad), std::nullopt) << bad;
    EXPECT_EQ(autostart_entry_text(bad), std::nullopt) << bad;
    EXPECT_EQ(applications_entry_text(bad), std::nullopt) << bad;
  }
}

TEST(ExecPath, AppImageElseTheRunningProgram) {
  ScopedEnv env;
  env.set("APPIMAGE", "/tmp/Fenro.AppImage");
  EXPECT_EQ(exec_path(), "/tmp/Fenro.AppImage");
  env.set("APPIMAGE", "/tmp/bad\xff.AppImage");
  EXPECT_EQ(program_path(), "/tmp/bad\xff.AppImage");
  EXPECT_EQ(exec_path(), "/tmp/bad\xef\xbf\xbd.AppImage");
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.set("APPIMAGE", unset);
    EXPECT_EQ(exec_path(), fs::read_symlink("/proc/self/exe").string());
  }
}

// Run by the test below as a child from a copy of this program: replaces its
// own program file, as an upgrade does while the program runs, and writes
// what program_path() says then.
TEST(ExecPath, ChildReplacesItsOwnFile) {
  const char* out = std::getenv("FENRO_TEST_PROGRAM_PATH_OUT");
  if (!out) GTEST_SKIP() << "a child of ExecPath.AnUpgradedProgramKeepsItsPath";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  testing::write_file(self + ".new", "the next version");
  fs::rename(self + ".new", self);
  ASSERT_NE(fs::read_symlink("/proc/self/exe").string(), self) << "the kernel marks a replaced program";
  testing::write_file(out, program_path());
}

TEST(ExecPath, AnUpgradedProgramKeepsItsPath) {
  testing::TempDir tmp;
  for (const char* name : {"fenro", "fenro (deleted)"}) {
    std::string copy = tmp / name;
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    ScopedEnv env;
    env.set("FENRO_TEST_PROGRAM_PATH_OUT", tmp / "out");
    env.set("APPIMAGE", std::nullopt);
    std::string cmd = "'" + copy + "' --gtest_filter=ExecPath.ChildReplacesItsOwnFile >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << name;
    EXPECT_EQ(testing::read_file(tmp / "out"), copy) << name;
  }
}

// Sets mtime far back, so that a rewrite shows.
void age(const std::string& path) {
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
time_t mtime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

class Entries : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::get().install();
    LogCapture::get().clear();
    env_.set("XDG_CONFIG_HOME", tmp_ / "config");
    env_.set("XDG_DATA_HOME", tmp_ / "data");
    env_.set("APPIMAGE", std::nullopt);
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/fenro-bus");
    detail::set_registration_limit(1s);
  }
  std::string autostart() { return tmp_ / "config/autostart/com.torvex.Fenro.desktop"; }
  std::string icon() { return tmp_ / "data/icons/hicolor/128x128/apps/com.torvex.Fenro.png"; }
  std::string app_entry() { return tmp_ / "data/applications/com.torvex.Fenro.desktop"; }
  testing::TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(Entries, AutostartWrittenOnceRewrittenWhenDifferentDeletedWhenOff) {
  env_.set("APPIMAGE", "/opt/My App/fenro");
  sync_autostart_entry(true);
  EXPECT_EQ(testing::read_file(autostart()),
            "[Desktop Entry]\nType=Application\nName=Fenro\nComment=Private voice to text\n"
            "Exec=\"/opt/My App/fenro\" --background\nIcon=fenro\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-Delay=2\n");
  age(autostart());
  sync_autostart_entry(true);
  EXPECT_EQ(mtime(autostart()), 1000);  // same text: not written again

  env_.set("APPIMAGE", "/opt/a\"b/fenro");
  sync_autostart_entry(true);
  EXPECT_NE(mtime(autostart()), 1000);
  EXPECT_NE(testing::read_file(autostart()).find("Exec=\"/opt/a\\\\\"b/fenro\" --background\n"), std::string::npos);

  sync_autostart_entry(false);
  EXPECT_FALSE(fs::exists(autostart()));
  sync_autostart_entry(false);  // no file: nothing to say
  EXPECT_TRUE(LogCapture::get().lines().empty());
}

TEST_F(Entries, AutostartFailureIsLogged) {
  testing::write_file(tmp_ / "config/autostart", "a file where the folder belongs");
  sync_autostart_entry(true);
  auto lines = LogCapture::get().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN fenro::linux: autostart entry could not be written: ", 0), 0u) << lines[0];
}

// A disk that fills up while an entry is rewritten (a file size limit stands
// in for it: writes past it fail with EFBIG): the old entry stays byte for
// byte, and no temporary file is left beside it.
TEST_F(Entries, FullDiskLeavesTheOldEntriesWhole) {
  env_.set("APPIMAGE", "/opt/Old/Fenro.AppImage");
  sync_autostart_entry(true);
  register_with_portals();
  const std::string old_autostart = testing::read_file(autostart());
  const std::string old_app_entry = testing::read_file(app_entry());
  ASSERT_FALSE(old_autostart.empty());
  ASSERT_FALSE(old_app_entry.empty());
  LogCapture::get().clear();

  env_.set("APPIMAGE", "/opt/New/Fenro.AppImage");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = saved;
  full.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  sync_autostart_entry(true);
  register_with_portals();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(testing::read_file(autostart()), old_autostart);
  EXPECT_EQ(testing::read_file(app_entry()), old_app_entry);
  EXPECT_FALSE(fs::exists(fs::symlink_status(autostart() + ".tmp")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_entry() + ".tmp")));
  EXPECT_TRUE(LogCapture::get().contains("WARN fenro::linux: autostart entry could not be written: File too large"));
  EXPECT_TRUE(
      LogCapture::get().contains("WARN fenro::linux: applications entry could not be written: File too large"));
}

// Each entry, read back with GLib, gives exactly the program and its
// arguments: its Exec value, unescaped by GKeyFile, with "%%" read as "%"
// (the only field code a path brings) and split by g_shell_parse_argv; and,
// where the path holds no "%", GLib's own launcher starts exactly that. (GLib
// refuses to load an entry whose program path holds "%": it looks the path
// up before reading the field codes.) A launcher that hands the value to
// `sh -c` runs no command from the path. A path no entry can hold leaves no
// entry and a warning.
TEST_F(Entries, HostileProgramPathsStartExactlyTheProgram) {
  const fs::path out = tmp_ / "argv";
  env_.set("FENRO_ARGV_OUT", out.string());
  for (const auto& h : testing::hostile_paths(tmp_ / "apps")) {
    SCOPED_TRACE(h.path);
    LogCapture::get().clear();
    std::error_code ec;
    fs::remove(autostart(), ec);
    fs::remove(app_entry(), ec);
    env_.set("APPIMAGE", h.path);
    sync_autostart_entry(true);
    register_with_portals();
    if (!h.writable) {
      EXPECT_FALSE(fs::exists(autostart()));
      EXPECT_FALSE(fs::exists(app_entry()));
      EXPECT_TRUE(LogCapture::get().contains("WARN fenro::linux: autostart entry could not be written: the program path "));
      EXPECT_TRUE(LogCapture::get().contains("WARN fenro::linux: applications entry could not be written: the program path "));
      continue;
    }
    testing::write_argv_recorder(h.path);
    const std::pair<std::string, std::vector<std::string>> entries[] = {
        {autostart(), {h.path, "--background"}}, {app_entry(), {h.path}}};
    for (const auto& [file, want] : entries) {
      const std::string text = testing::read_file(file);
      GKeyFile* kf = g_key_file_new();
      ASSERT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) << text;
      gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
      ASSERT_NE(exec, nullptr) << text;
      std::string expanded;
      for (const char* p = exec; *p; ++p) {
        expanded += *p;
        if (p[0] == '%' && p[1] == '%') ++p;
      }
      gint argc = 0;
      gchar** argv = nullptr;
      ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) << text;
      EXPECT_EQ(std::vector<std::string>(argv, argv + argc), want) << text;
      g_strfreev(argv);

      if (h.path.find('%') == std::string::npos) {
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
        ASSERT_NE(info, nullptr) << text;
        EXPECT_EQ(testing::launched_argv(G_APP_INFO(info), out), want) << text;
        g_object_unref(info);
      }

      // A launcher that runs the value through a shell.
      fs::create_directories(tmp_ / "cwd");
      std::string cmd = "cd '" + (tmp_ / "cwd") + "' && sh -c \"$0\" >/dev/null 2>&1";
      gchar* sh[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(cmd.c_str()), exec,
                     nullptr};
      g_spawn_sync(nullptr, sh, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      EXPECT_TRUE(fs::is_empty(tmp_ / "cwd")) << exec;
      g_free(exec);
      g_key_file_free(kf);
    }
    EXPECT_FALSE(LogCapture::get().contains("WARN"));
  }
}

TEST_F(Entries, PackageFileInstallsIconAndApplicationsEntryOnce) {
  env_.set("APPIMAGE", "/home/u/Apps/Fenro.AppImage");
  register_with_portals();
  auto png = app_icon_png();
  EXPECT_EQ(testing::read_file(icon()), std::string(reinterpret_cast<const char*>(png.data()), png.size()));
  EXPECT_EQ(testing::read_file(app_entry()),
            "[Desktop Entry]\nType=Application\nName=Fenro\nGenericName=Dictation\n"
            "Comment=Tap or hold a key, speak, and the text appears in any app\n"
            "Keywords=dictation;voice typing;speech to text;transcription;speech recognition;whisper;\n"
            "Categories=Utility;Accessibility;\nExec=/home/u/Apps/Fenro.AppImage\nStartupWMClass=fenro\n"
            "Icon=com.torvex.Fenro\nTerminal=false\n");
  EXPECT_TRUE(LogCapture::get().contains("INFO fenro::linux: portals: not registered as com.torvex.Fenro: "));

  age(icon());
  age(app_entry());
  register_with_portals();
  EXPECT_EQ(mtime(icon()), 1000);
  EXPECT_EQ(mtime(app_entry()), 1000);

  fs::remove(icon());
  env_.set("APPIMAGE", "/home/u/Moved/Fenro.AppImage");
  register_with_portals();
  EXPECT_TRUE(fs::exists(icon()));
  EXPECT_NE(testing::read_file(app_entry()).find("Exec=/home/u/Moved/Fenro.AppImage\n"), std::string::npos);
  EXPECT_FALSE(LogCapture::get().contains("WARN"));
}

TEST_F(Entries, WithoutPackageFileNothingIsInstalledAndFailuresAreLogged) {
  register_with_portals();
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
  env_.set("APPIMAGE", "");  // names no package file
  register_with_portals();
  EXPECT_FALSE(fs::exists(tmp_ / "data"));

  env_.set("APPIMAGE", "/opt/Fenro.AppImage");
  testing::write_file(tmp_ / "data/icons", "file");
  testing::write_file(tmp_ / "data/applications", "file");
  register_with_portals();
  EXPECT_TRUE(LogCapture::get().contains("WARN fenro::linux: icon could not be installed: "));
  EXPECT_TRUE(LogCapture::get().contains("WARN fenro::linux: applications entry could not be written: "));
}

// Width and height from a PNG's header, and whether it is 8-bit RGBA.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  bool rgba8 = false;
};
PngHeader png_header(std::span<const std::uint8_t> png) {
  PngHeader h;
  if (png.size() < 33 || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return h;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
           png[at + 3];
  };
  h.width = be32(16);
  h.height = be32(20);
  h.rgba8 = png[24] == 8 && png[25] == 6;
  return h;
}

TEST(Images, SizesAndKinds) {
  struct Case {
    std::span<const std::uint8_t> png;
    std::uint32_t size;
  } cases[] = {{app_icon_png(), 128}, {tray_glyph_dark_png(), 48}, {tray_glyph_white_png(), 48}};
  for (const auto& c : cases) {
    auto h = png_header(c.png);
    EXPECT_EQ(h.width, c.size);
    EXPECT_EQ(h.height, c.size);
    EXPECT_TRUE(h.rgba8);
  }
  auto dark = tray_glyph(true);
  EXPECT_TRUE(std::equal(dark.begin(), dark.end(), tray_glyph_dark_png().begin(), tray_glyph_dark_png().end()));
  EXPECT_NE(tray_glyph(true), tray_glyph(false));
}

TEST_F(Entries, LightPanelOnlyOnKdeWithoutADarkScheme) {
  struct Case {
    const char* desktop;
    std::optional<std::string> kdeglobals;
    bool light;
  } cases[] = {
      {"KDE", "[General]\nColorScheme=BreezeDark\n", false},
      {"KDE", "[General]\r\nColorScheme=BreezeLight\r\n", true},
      {"KDE", "[General]\nName=x\n", true},
      {"KDE", std::nullopt, true},
      {"KDE", "ColorScheme=Nordic-DARKER\nColorScheme=Light\n", false},
      {"GNOME", "ColorScheme=BreezeLight\n", false},
      {"KDE:GNOME", "ColorScheme=BreezeLight\n", false},
      {"X-Cinnamon", std::nullopt, false},
  };
  for (const auto& c : cases) {
    env_.set("XDG_CURRENT_DESKTOP", c.desktop);
    std::error_code ec;
    fs::remove(tmp_ / "config/kdeglobals", ec);
    if (c.kdeglobals) testing::write_file(tmp_ / "config/kdeglobals", *c.kdeglobals);
    EXPECT_EQ(light_panel(), c.light) << c.desktop << " " << c.kdeglobals.value_or("(no file)");
  }
  env_.set("XDG_CURRENT_DESKTOP", "KDE");
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  EXPECT_TRUE(light_panel());  // no configuration folder at all
}

TEST_F(Entries, DefaultHandlerGetsThePathAsOneArgument) {
  fs::create_directories(tmp_ / "bin");
  std::string script = tmp_ / "bin/xdg-open";
  testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args.tmp\"\n"
                              "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n");
  fs::permissions(script, fs::perms::owner_all);
  env_.set("PATH", (tmp_ / "bin") + ":/usr/bin:/bin");
  open_with_default_app("/tmp/a b; rm -rf x/$(id)");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(tmp_ / "bin/args"); }));
  EXPECT_EQ(testing::read_file(tmp_ / "bin/args"), "1\n/tmp/a b; rm -rf x/$(id)\n");

  env_.set("PATH", tmp_ / "nothing");
  open_with_default_app("/tmp");  // no xdg-open: ignored
}

TEST(Sandbox, FlatpakSnapAndPortalVariable) {
  testing::TempDir root;
  ScopedEnv env;
  env.set("GTK_USE_PORTAL", std::nullopt);
  EXPECT_FALSE(sandbox_check(root.path(), 42));
  testing::write_file(root / "proc/42/cgroup", "0::/user.slice/app.slice/snap.fenro.fenro.123.scope\n");
  EXPECT_FALSE(sandbox_check(root.path(), 42));  // not the name=systemd controller
  testing::write_file(root / "proc/42/cgroup",
                      "12:cpu:/x\n1:name=systemd:/user.slice/user-1000.slice/snap.fenro.fenro.123.scope\n");
  EXPECT_TRUE(sandbox_check(root.path(), 42));
  EXPECT_FALSE(sandbox_check(root.path(), 43));
  testing::write_file(root / ".flatpak-info", "[Application]\n");
  EXPECT_TRUE(sandbox_check(root.path(), 43));
  std::filesystem::remove(root / ".flatpak-info");
  for (const char* v : {"true", "yes", "0", ""}) {
    env.set("GTK_USE_PORTAL", v);
    EXPECT_FALSE(sandbox_check(root.path(), 43)) << v;
  }
  env.set("GTK_USE_PORTAL", "1");
  EXPECT_TRUE(sandbox_check(root.path(), 43));
}

TEST(OverlayHints, NotificationWindowThatTakesNoFocus) {
  testing::Xvfb x;
  ASSERT_TRUE(x.start());
  ScopedEnv env;
  env.set("GDK_BACKEND", "x11");
  // No accessibility bus here: GTK's bridge to it only leaves its half-made
  // connection behind (libdbus, libatspi), which the leak checker reports.
  env.set("NO_AT_BRIDGE", "1");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w);
  apply_overlay_hints(win);
  EXPECT_EQ(gtk_window_get_type_hint(win), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  EXPECT_FALSE(gtk_window_get_accept_focus(win));
  EXPECT_FALSE(gtk_window_get_focus_on_map(win));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(win));
  EXPECT_TRUE(gtk_window_get_skip_pager_hint(win));
  apply_overlay_hints(nullptr);  // no window: nothing
  gtk_widget_destroy(w);
}

}  // namespace
}  // namespace fenro::linux
