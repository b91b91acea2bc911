// The desktop portal's RemoteDesktop interface, through which keys are sent
// under Wayland: open a keyboard-only session (offering the stored restore
// token so the desktop need not ask again), send evdev key codes, type text
// as keysyms.
//
// Each operation blocks the calling thread until it has finished, over a
// private session-bus connection and a main context of its own, so it may run
// on any ordinary thread (never inside a GLib main loop that another
// operation waits on). They take no lock: the callers serialise them through
// the RemoteDesktop session slot (app/linux/insertion/insert.h).
//
// Every wait has a deadline: a method reply, a portal request's Response, and
// the permission dialog of Start (longer, the user is reading it). A portal
// whose bus name loses its owner ends the wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace fenro::linux {

// One synthesized key event: evdev key code and whether it is the release.
struct KeyStroke {
  uint16_t code = 0;
  bool up = false;
  bool operator==(const KeyStroke&) const = default;
};

struct PortalError {
  enum class Kind {
    Refused,   // CreateSession or Start answered 1: the user cancelled
    NoAnswer,  // a request's deadline passed without a Response: no answer yet
    Failed,    // anything else: no portal, D-Bus error, portal gone, another response code
  };
  Kind kind = Kind::Failed;
  std::string text;  // for the log
};

// An open RemoteDesktop session: the private bus connection it lives on (the
// portal closes the session when that connection goes) and the session's
// object path. Copies share one session; it stays open while any copy lives.
// The program never calls Session.Close.
class RemoteDesktopSession {
 public:
  struct State;
  explicit RemoteDesktopSession(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  const std::string& handle() const;
  const State& state() const { return *state_; }

 private:
  std::shared_ptr<const State> state_;
};

struct PortalDeadlines {
  std::chrono::milliseconds reply{10000};    // each method call
  std::chrono::milliseconds request{10000};  // Response of CreateSession, SelectDevices
  std::chrono::milliseconds dialog{60000};   // Response of Start (permission dialog)
};

// The deadlines used from now on (tests shorten them). Safe from any thread.
void set_portal_deadlines(const PortalDeadlines& deadlines);
PortalDeadlines portal_deadlines();

// remote-desktop-token in the folder Fenro under the user data folder
// (XDG_DATA_HOME when absolute, else ~/.local/share, else the temporary
// folder).
std::filesystem::path remote_desktop_token_path();

// CreateSession, SelectDevices (keyboard, persist until revoked, the stored
// restore token), Start. Stores the new restore token (created 0600 through a
// temporary file and a rename; failures ignored). Logs nothing.
std::variant<RemoteDesktopSession, PortalError> open_remote_desktop();

// Whether the portal opens sessions on this desktop, without asking the user
// anything: CreateSession alone (the desktop's dialog comes with Start),
// whose session ends at once with its connection. None when the portal made
// a session; else the error open_remote_desktop would meet first (a backend
// that does not serve this desktop answers response 2: Failed). Logs
// nothing.
std::optional<PortalError> probe_remote_desktop_session();

// NotifyKeyboardKeycode for each stroke in order, each call awaited, 8 ms
// after each. A press directly followed by the release of that key is a tap:
// the release goes out the moment the portal has answered the press, and the
// 8 ms follow the release (a window repeats a key released later than its
// repeat delay, and a starved portal passes on only what reaches it before
// its turn ends). Never two key events at once: the portal may pass those on
// in either order. The first error ends it; `accepted`, when given, receives
// how many strokes the portal accepted, from the first on; `late_release`,
// when given, is set when a tap's release may have reached the desktop more
// than kLateRelease after its press (the portal answered it that long after
// it began on the press: its process did not run between them), so that the
// window may have repeated the key. An empty list succeeds without a call.
std::optional<PortalError> send_keycodes(const RemoteDesktopSession& session, std::span<const KeyStroke> keys,
                                         size_t* accepted = nullptr, bool* late_release = nullptr);

// Below the shortest key-repeat delay desktops set by default (GNOME's and
// KWin's are 500 and 600 ms).
inline constexpr std::chrono::milliseconds kLateRelease{400};

// Types `text` (UTF-8) as keysyms, each pressed and released as a tap of
// send_keycodes, 6 ms after each character. The first error ends it.
// `typed_bytes`, when given, receives the length of the prefix of `text`
// whose characters reached the portal (a character counts once its press
// was accepted), so that a caller falling back to a paste does not insert
// them twice. Invalid UTF-8 bytes are typed as U+FFFD.
std::optional<PortalError> type_keysyms(const RemoteDesktopSession& session, std::string_view text,
                                        size_t* typed_bytes = nullptr);

// The keysym typed for one character: Tab for a tab, Return for a line feed,
// Latin-1 printable characters as themselves, everything else as the
// Unicode keysym (code point + 0x1000000).
uint32_t portal_keysym(char32_t ch);

// Decodes one UTF-8 character at `pos` (advanced past it); invalid bytes
// decode as U+FFFD one at a time.
char32_t next_utf8_char(std::string_view text, size_t& pos);

}  // namespace fenro::linux
