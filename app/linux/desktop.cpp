#include "app/linux/desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/linux/dbus_runtime.h"
#include "app/linux/desktop_session.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/insertion/remote_desktop.h"
#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"
#include "app/store/own_file.h"
#include "app/store/paths.h"
#include "app/shell/shell.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

namespace fenro::linux {

// Defined by the source generated from app/linux/assets at build time.
namespace assets {
extern const std::uint8_t kAppIcon[];
extern const std::size_t kAppIconSize;
extern const std::uint8_t kTrayDark[];
extern const std::size_t kTrayDarkSize;
extern const std::uint8_t kTrayWhite[];
extern const std::size_t kTrayWhiteSize;
}  // namespace assets

namespace {

constexpr const char* kTarget = "fenro::linux";
using dbus::kPortalName;
using dbus::kPortalPath;
constexpr const char* kRegistryIface = "org.freedesktop.host.portal.Registry";

std::atomic<long long> g_registration_limit_ms{2000};

// Writes `text` to `path` (creating its folder) unless the file already
// holds exactly that text.
std::optional<std::string> write_if_different(const std::string& path, const std::string& text) {
  if (auto old = read_text_file(path); old && *old == text) return std::nullopt;
  if (auto err = create_dir_all(std::filesystem::path(path).parent_path().string())) return err;
  return replace_own_file(path, text);
}

std::string valid_utf8(const char* s, gssize len = -1) {
  gchar* v = g_utf8_make_valid(s, len);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

int saturating_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

struct SandboxCache {
  std::mutex mu;
  std::optional<bool> value;
};
SandboxCache& sandbox_cache() {
  static SandboxCache* c = new SandboxCache;  // never destroyed: detached threads may read it at exit
  return *c;
}

}  // namespace

std::span<const std::uint8_t> app_icon_png() { return {assets::kAppIcon, assets::kAppIconSize}; }
std::span<const std::uint8_t> tray_glyph_dark_png() { return {assets::kTrayDark, assets::kTrayDarkSize}; }
std::span<const std::uint8_t> tray_glyph_white_png() { return {assets::kTrayWhite, assets::kTrayWhiteSize}; }

std::vector<std::uint8_t> tray_glyph(bool light) {
  auto png = light ? tray_glyph_dark_png() : tray_glyph_white_png();
  return {png.begin(), png.end()};
}

std::string program_path() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) return appimage;
  gchar* target = g_file_read_link("/proc/self/exe", nullptr);
  if (!target) return "fenro";
  std::string out = target;
  g_free(target);
  // The kernel marks a running program whose file was unlinked (an upgrade
  // put a new file in its place); the entry must name the path, where the new
  // program now lives. A file that really is named so is the running one.
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() > kDeleted.size() && out.ends_with(kDeleted)) {
    struct stat self {}, named {};
    bool same = ::stat("/proc/self/exe", &self) == 0 && ::stat(out.c_str(), &named) == 0 &&
                self.st_dev == named.st_dev && self.st_ino == named.st_ino;
    if (!same) out.resize(out.size() - kDeleted.size());
  }
  return out;
}

std::string exec_path() { return valid_utf8(program_path().c_str()); }

std::string quote_exec_arg(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '.' || c == '_' || c == '-';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> unwritable_path_reason(std::string_view path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "the program path holds a control character";
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
    return "the program path is not valid UTF-8";
  return std::nullopt;
}

std::optional<std::string> desktop_exec_arg(std::string_view path) {
  if (unwritable_path_reason(path)) return std::nullopt;
  std::string out;
  for (char c : quote_exec_arg(path)) {
    if (c == '%') out += "%%";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

std::optional<std::string> autostart_entry_text(std::string_view path) {
  auto exec = desktop_exec_arg(path);
  if (!exec) return std::nullopt;
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=Fenro\n";
  out += "Comment=Private voice to text\n";
  out += "Exec=" + *exec + " --background\n";
  out += "Icon=fenro\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  out += "X-GNOME-Autostart-Delay=2\n";
  return out;
}

std::optional<std::string> applications_entry_text(std::string_view path) {
  auto exec = desktop_exec_arg(path);
  if (!exec) return std::nullopt;
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=Fenro\n";
  out += "GenericName=Dictation\n";
  out += "Comment=Tap or hold a key, speak, and the text appears in any app\n";
  out += "Keywords=dictation;voice typing;speech to text;transcription;speech recognition;whisper;\n";
  out += "Categories=Utility;Accessibility;\n";
  out += "Exec=" + *exec + "\n";
  out += "StartupWMClass=fenro\n";
  out += "Icon=com.torvex.Fenro\n";
  out += "Terminal=false\n";
  return out;
}

void sync_autostart_entry(bool enabled) {
  auto config = user_config_dir();
  if (!config) return;
  std::string path = *config + "/autostart/com.torvex.Fenro.desktop";
  if (!enabled) {
    ::unlink(path.c_str());  // a missing file is what we want anyway
    return;
  }
  const std::string program = program_path();
  auto text = autostart_entry_text(program);
  if (!text) {
    log::warn(kTarget, "autostart entry could not be written: {}", unwritable_path_reason(program).value_or(""));
    return;
  }
  if (auto err = write_if_different(path, *text)) log::warn(kTarget, "autostart entry could not be written: {}", *err);
}

bool light_panel() {
  if (desktop_kind() != DesktopKind::Kde) return false;
  auto config = user_config_dir();
  if (!config) return true;
  std::string text = read_text_file(*config + "/kdeglobals").value_or("");
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) text.clear();
  std::string value;
  for (const auto& line : text_lines(text))
    if (line.rfind("ColorScheme=", 0) == 0) {
      value = line.substr(12);
      break;
    }
  gchar* lower = g_utf8_strdown(value.c_str(), -1);
  bool dark = lower && std::string_view(lower).find("dark") != std::string_view::npos;
  g_free(lower);
  return !dark;
}

namespace {

constexpr int kTrayHostCallMs = 1000;
// The portal may be started by the call itself (bus activation).
constexpr int kPortalProbeMs = 3000;

bool status_notifier_host_registered() {
  dbus::ConnectResult bus = dbus::connect_session_bus();
  if (!bus.connection) return false;
  dbus::CallResult r = dbus::call_method(
      bus.connection.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), kTrayHostCallMs);
  dbus::close_connection(bus.connection);
  if (r.error || !r.body || !g_variant_is_of_type(r.body.get(), G_VARIANT_TYPE("(v)"))) return false;
  GVariant* inner = nullptr;
  g_variant_get(r.body.get(), "(v)", &inner);
  dbus::VariantPtr value(inner);
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

// Whether a GetAll answer of the RemoteDesktop portal leaves the keyboard
// possible: its AvailableDeviceTypes has the keyboard's bit (1), or it
// states no such property.
bool keyboard_available(GVariant* body) {
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) return true;
  GVariant* props = g_variant_get_child_value(body, 0);
  dbus::VariantPtr owned(props);
  guint32 types = 0;
  if (!g_variant_lookup(props, "AvailableDeviceTypes", "u", &types)) return true;
  return (types & 1u) != 0;
}

// An XEmbed system tray owns the selection "_NET_SYSTEM_TRAY_S<screen>".
bool x11_system_tray_present() {
  auto x = x11_connect();
  if (!x) return false;
  xcb_connection_t* c = x->get();
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(x->screen);
  Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.c_str()), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
  return owner && owner->owner != XCB_WINDOW_NONE;
}

}  // namespace

bool refresh_typing_permission() {
  if (!is_wayland() || typing_permission() != TypingPermission::NotAsked) return false;
  // The interface's properties, which the portal serves without a dialog;
  // an object without the interface answers with an error.
  dbus::ConnectResult bus = dbus::connect_session_bus();
  if (!bus.connection) return false;
  dbus::CallResult r = dbus::call_method(bus.connection.get(), dbus::kPortalName, dbus::kPortalPath,
                                         "org.freedesktop.DBus.Properties", "GetAll",
                                         g_variant_new("(s)", "org.freedesktop.portal.RemoteDesktop"), kPortalProbeMs);
  dbus::close_connection(bus.connection);
  // A portal that did not answer in time may still ask the user.
  if (r.error && r.error->timed_out) return false;
  // A portal that answers asks the user at the first paste, unless it says
  // it has no keyboard to hand out: then its backend may serve another
  // desktop only (where no backend is made for this one, the portal takes
  // any installed one, whose compositor is not running here).
  if (!r.error && keyboard_available(r.body.get())) return false;
  auto& slot = remote_desktop_slot();
  std::unique_lock lock(slot.mu, std::try_to_lock);
  // A session being opened or open decides the permission itself.
  if (!lock.owns_lock() || slot.session || typing_permission() != TypingPermission::NotAsked) return false;
  if (r.error) {
    log::info(kTarget, "no RemoteDesktop portal: {}", r.error->text);
  } else {
    // The property may also lag behind a backend that came up after the
    // portal read it: only a session that cannot be made counts. Making one
    // asks nothing (the dialog comes with Start); it ends at once.
    auto failure = probe_remote_desktop_session();
    if (!failure || failure->kind != PortalError::Kind::Failed) return false;
    log::info(kTarget, "no RemoteDesktop portal for this desktop: {}", failure->text);
  }
  set_typing_permission(TypingPermission::Unavailable);
  return true;
}

bool tray_host_present() {
  if (status_notifier_host_registered()) return true;
  return !is_wayland() && x11_system_tray_present();
}

void open_with_default_app(const std::string& path) {
  // No shell: the path is one argument, whatever it holds. Without
  // DO_NOT_REAP_CHILD GLib reaps the child itself, so none is waited for.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(path.c_str()), nullptr};
  GError* error = nullptr;
  g_spawn_async(nullptr, argv, nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                         G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, &error);
  if (error) g_error_free(error);
}

void apply_overlay_hints(GtkWindow* window) {
  if (!window) return;
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_stick(window);
}

void prepare_overlay_window(const shell::Window& window, double width, double height) {
  window.set_size(shell::Size{static_cast<double>(saturating_int(width)), static_cast<double>(saturating_int(height))});
  apply_overlay_hints(window.gtk_window());
}

bool sandbox_check(const std::string& root, long pid) {
  std::string base = root == "/" ? "" : root;
  std::error_code ec;
  if (std::filesystem::exists(base + "/.flatpak-info", ec)) return true;
  if (auto cgroup = read_text_file(base + "/proc/" + std::to_string(pid) + "/cgroup")) {
    for (const auto& line : text_lines(*cgroup)) {
      // hierarchy-id:controllers:path
      auto first = line.find(':');
      if (first == std::string::npos) continue;
      auto second = line.find(':', first + 1);
      if (second == std::string::npos) continue;
      if (line.substr(first + 1, second - first - 1) != "name=systemd") continue;
      std::string path = line.substr(second + 1);
      std::string name = std::filesystem::path(path).filename().string();
      if (name.rfind("snap.", 0) == 0) return true;
    }
  }
  const char* portal = std::getenv("GTK_USE_PORTAL");
  return portal && std::string_view(portal) == "1";
}

bool running_sandboxed() {
  auto& c = sandbox_cache();
  std::lock_guard lock(c.mu);
  if (!c.value) c.value = sandbox_check("/", static_cast<long>(::getpid()));
  return *c.value;
}

std::optional<std::string> portal_registration(std::chrono::milliseconds limit) {
  const std::string id(kAppId);
  if (!g_application_id_is_valid(id.c_str())) return "invalid application id: " + id;

  // The work runs on a thread of its own so that the limit also covers
  // connecting to the bus; when the limit passes first the thread is left
  // to finish (its call has the same limit) and its answer is dropped.
  auto result = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = result->get_future();
  const int call_ms = static_cast<int>(std::max<long long>(limit.count(), 1));
  try {
    std::thread([result, id, call_ms] {
      set_current_thread_name("fenro-portals");
      if (running_sandboxed()) {
        result->set_value(std::nullopt);
        return;
      }
      auto conn = dbus::connect_session_bus();
      if (!conn.connection) {
        result->set_value(conn.error.text);
        return;
      }
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      auto reply = dbus::call_method(conn.connection.get(), kPortalName, kPortalPath, kRegistryIface, "Register",
                                     g_variant_new("(sa{sv})", id.c_str(), &options), call_ms);
      dbus::close_connection(conn.connection);
      if (reply.error) result->set_value(reply.error->timed_out ? "the portal did not answer" : reply.error->text);
      else result->set_value(std::nullopt);
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  if (answer.wait_for(limit) != std::future_status::ready) return "the portal did not answer";
  return answer.get();
}

void register_with_portals() {
  // An empty APPIMAGE names no package file.
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) {
    if (auto data = user_data_dir()) {
      std::string icon = *data + "/icons/hicolor/128x128/apps/com.torvex.Fenro.png";
      struct stat st;
      if (::stat(icon.c_str(), &st) != 0) {
        auto png = app_icon_png();
        // Whole or not at all: the icon is never rewritten once present.
        auto err = create_dir_all(std::filesystem::path(icon).parent_path().string());
        if (!err) err = replace_own_file(icon, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        if (err) log::warn(kTarget, "icon could not be installed: {}", *err);
      }
      std::string entry = *data + "/applications/com.torvex.Fenro.desktop";
      const std::string program = program_path();
      if (auto text = applications_entry_text(program)) {
        if (auto err = write_if_different(entry, *text))
          log::warn(kTarget, "applications entry could not be written: {}", *err);
      } else {
        log::warn(kTarget, "applications entry could not be written: {}", unwritable_path_reason(program).value_or(""));
      }
    }
  }
  auto outcome = portal_registration(std::chrono::milliseconds(g_registration_limit_ms.load()));
  if (!outcome) log::info(kTarget, "portals: registered as {}", kAppId);
  else log::info(kTarget, "portals: not registered as {}: {}", kAppId, *outcome);
}

namespace detail {
void set_registration_limit(std::chrono::milliseconds limit) { g_registration_limit_ms.store(limit.count()); }
void reset_sandbox_cache() {
  auto& c = sandbox_cache();
  std::lock_guard lock(c.mu);
  c.value.reset();
}
}  // namespace detail

}  // namespace fenro::linux
