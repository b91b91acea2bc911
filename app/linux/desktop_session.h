// The desktop session: environment fixes, session type, desktop family, the
// operating system's name, and the user's languages as the session shows them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenro::linux {

enum class DesktopKind { Gnome, Kde, Other };
std::string_view desktop_kind_name(DesktopKind kind);  // "Gnome", "Kde", "Other"

// A file's whole text; none when it cannot be read, is not a regular file
// (a pipe answers at once) or holds more than kSmallFileLimit bytes.
std::optional<std::string> read_text_file(const std::string& path);
// The lines of a text, split at line feeds, a carriage return before one
// dropped.
std::vector<std::string> text_lines(const std::string& text);

// Before anything else runs: GDK_BACKEND=x11 on a Wayland session that has
// DISPLAY (unless GDK_BACKEND is set), WEBKIT_DISABLE_DMABUF_RENDERER=1 unless
// set or the windows go to a Wayland display. Not thread-safe: call before
// any thread exists.
void fix_environment();

// XDG_SESSION_TYPE is exactly "wayland", or WAYLAND_DISPLAY is set.
bool is_wayland();

// From XDG_CURRENT_DESKTOP (upper-cased, split at ':').
DesktopKind desktop_kind();

// PRETTY_NAME of /etc/os-release ("Linux" when there is none). The file can be
// replaced for tests.
std::string os_pretty_name(const std::string& os_release_path = "/etc/os-release");

// How long a tool the program runs and waits for may take, output and exit
// included. A tool still running then is killed (with whatever it started)
// and reaped, and counts as failed: a hung tool must never hold start-up, the
// instance lock or a state snapshot.
inline constexpr std::chrono::milliseconds kToolDeadline{3000};

// Runs argv[0] (searched on PATH) with standard input and error on /dev/null
// and waits at most `limit`: its standard output when it exited with status
// 0 in time, else none.
std::optional<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Runs gsettings with the arguments and waits at most kToolDeadline: its
// trimmed standard output when it ran and succeeded, else none. Logs nothing.
std::optional<std::string> run_gsettings(const std::vector<std::string>& args);

// The user's languages, most likely first: locale variables, then the keyboard
// layouts of GNOME, KDE and the system. Codes of the engine's table only.
struct LanguageSources {
  std::optional<std::string> gnome_sources;  // output of gsettings, or none
  std::string kxkbrc;                        // file text, empty when unreadable
  std::string default_keyboard;              // /etc/default/keyboard text
};
std::vector<std::string> detect_languages_from(const LanguageSources& sources);
std::vector<std::string> detect_languages();

}  // namespace fenro::linux
