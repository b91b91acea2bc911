// What the program leaves in, and asks of, the user's desktop session: the
// autostart entry, the applications entry and icon of a package-file
// install, the program path written into desktop entries, the tray's panel
// colour on KDE, the default handler for a folder, the overlay window's
// hints, and the registration of the program's id with the portal's host
// registry.
//
// Everything here is best effort: failures are logged (target fenro::linux)
// or ignored, never returned.
//
// Thread contract: every function may be called from any thread except
// prepare_overlay_window (the shell's main thread). register_with_portals
// blocks its caller for at most the registration's time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace fenro::shell {
class Window;
}

namespace fenro::linux {

inline constexpr std::string_view kAppId = "com.torvex.Fenro";

// The embedded images: the 128 × 128 application icon and the 48 × 48 tray
// glyphs (near-black for light panels, white for dark ones).
std::span<const std::uint8_t> app_icon_png();
std::span<const std::uint8_t> tray_glyph_dark_png();
std::span<const std::uint8_t> tray_glyph_white_png();
// The tray image for the panel: the near-black glyph when `light`.
std::vector<std::uint8_t> tray_glyph(bool light);

// The program's path, bytes as the system gives them: APPIMAGE when set and
// not empty, else the running executable (without the " (deleted)" that the
// kernel adds once an upgrade has replaced the file), else "fenro".
std::string program_path();
// program_path with invalid UTF-8 replaced, for texts shown to the user.
std::string exec_path();
// The text as one argument of a command line that a shell, GLib's
// g_shell_parse_argv and a desktop entry's Exec rules all read back as
// exactly the text: unchanged when it holds only ASCII letters, digits and
// "/._-"; otherwise in double quotes, with a backslash before each double
// quote, backtick, dollar sign and backslash.
std::string quote_exec_arg(std::string_view text);
// The path as the first argument of a desktop entry's Exec value, escaped as
// the file holds it: quote_exec_arg, every "%" doubled (not a field code),
// then every backslash doubled again (the string value's escape). None when
// the path holds a control character or is not valid UTF-8: no value of a
// desktop entry can hold it.
std::optional<std::string> desktop_exec_arg(std::string_view path);
// Why `path` cannot be written into a desktop entry or a GNOME command; none
// when it can.
std::optional<std::string> unwritable_path_reason(std::string_view path);

// The entries' texts for a program path; none when desktop_exec_arg has none.
std::optional<std::string> autostart_entry_text(std::string_view path);
std::optional<std::string> applications_entry_text(std::string_view path);

// Writes the autostart entry (only when its text differs) or deletes it.
void sync_autostart_entry(bool enabled);

// True on KDE unless kdeglobals' ColorScheme names a dark scheme.
bool light_panel();

// Whether the desktop shows tray icons: a status-notifier watcher on the
// session bus with a host registered (the panel that draws the indicators),
// or, outside Wayland, an X11 system tray, which the indicator library's
// fallback icon docks into. False on any failure. Waits for the session bus
// (at most about a second) and the X server: not for a hot path.
bool tray_host_present();

// Under Wayland, while the typing permission was never asked for: reads
// whether the desktop portal serves RemoteDesktop at all (one bus call, no
// dialog), and where the portal states that it has no keyboard to hand out
// (a backend made for another desktop, whose compositor is not running),
// whether it makes a session at all (CreateSession alone, which asks the user
// nothing, the session ended at once). Where the bus answers that there is
// no such portal, or the portal fails to make a session, the permission
// becomes Unavailable (each dictation is copied; nothing offers a question
// that no dialog would ask) and the call answers true. Waits for the session
// bus (at most about three seconds, as the call may start the portal, and
// the portal deadlines for the session): not for a hot path.
bool refresh_typing_permission();

// Starts xdg-open on the path and returns at once; failures are ignored.
void open_with_default_app(const std::string& path);

// Main thread only. The notification hints of the overlay on a GTK window:
// type hint notification, no focus, kept above, out of task bar and pager,
// on every workspace.
void apply_overlay_hints(GtkWindow* window);
// Main thread only. Sets the window's size (logical pixels) and its hints;
// nothing when the window is closed.
void prepare_overlay_window(const shell::Window& window, double width, double height);

// Whether the program runs in a sandbox, from the files under `root` ("/" in
// the program): /.flatpak-info, a snap cgroup of `pid`, or GTK_USE_PORTAL
// exactly "1".
bool sandbox_check(const std::string& root, long pid);
// sandbox_check for this process, computed once and then reused.
bool running_sandboxed();

// Registers kAppId with org.freedesktop.host.portal.Registry within `limit`;
// none on success, else the error text ("the portal did not answer" when the
// limit ran out).
std::optional<std::string> portal_registration(std::chrono::milliseconds limit = std::chrono::seconds(2));

// With APPIMAGE set: installs the icon (when missing) and the applications
// entry (when different). Then, always, portal_registration, logged as
// "portals: registered as {}" or "portals: not registered as {}: {}".
void register_with_portals();

namespace detail {
// The registration's limit used by register_with_portals (tests shorten it).
void set_registration_limit(std::chrono::milliseconds limit);
// Forgets the cached sandbox answer (tests only).
void reset_sandbox_cache();
}  // namespace detail

}  // namespace fenro::linux
