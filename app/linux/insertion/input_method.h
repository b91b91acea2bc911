// Whether typed keys reach the focused window through an input method that
// composes them into other text. XTEST keys go through the client's input
// method like the user's own: under a pinyin engine "sing" becomes Chinese
// characters or stays in the engine's preedit, never the dictated letters.
// A paste is not composed, so where such an engine is active the text is
// pasted instead of typed.
//
// How it is told: the session's input method frameworks are asked which
// engine handles keys now.
// - IBus: its own bus (the address of IBUS_ADDRESS, else of the file the
//   daemon writes for the display under the user's configuration folder,
//   "ibus/bus/<machine id>-<host>-<display>"), the property GlobalEngine of
//   org.freedesktop.IBus. Engines named "xkb:..." are keyboard layouts; any
//   other engine composes. IBus serves one global engine to every client,
//   toolkit clients through its module and X clients that use XIM (xterm
//   with XMODIFIERS=@im=ibus) through its XIM server, so that engine is the
//   one applied to the target, whichever way the target reaches IBus.
// - Fcitx 5: its controller on the session bus (org.fcitx.Fcitx5,
//   /controller, CurrentInputMethod), which answers for the focused input
//   context; methods named "keyboard-..." are keyboard layouts.
// A target that uses no input method at all gets the paste too when an
// engine composes: the protocol names no link from a window to its input
// context, and a paste reaches the same text either way.
//
// Thread contract: any thread; each call makes its own connections and
// closes them, waiting at most kInputMethodAnswerLimit (whole seconds for a
// bus that takes the connection and never answers) for each framework.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace fenro::linux {

inline constexpr std::chrono::milliseconds kInputMethodAnswerLimit{1000};

// An input method engine that composes typed keys.
struct ComposingInputMethod {
  std::string framework;  // "IBus" or "Fcitx 5"
  std::string engine;     // the engine's own name, e.g. "libpinyin"
};

// The composing engine active now, if any. None when no framework answers,
// or when the engine in use is a keyboard layout.
std::optional<ComposingInputMethod> composing_input_method();

// The pure steps, for tests.

// The name of the file in which ibus-daemon writes its address for the X
// display named by `display` (DISPLAY's form: [host]:number[.screen]);
// "<machine id>-<host, or "unix">-<number>".
std::string ibus_address_file_name(std::string_view display, std::string_view machine_id);

// The IBUS_ADDRESS= value of that file's text; none without one.
std::optional<std::string> ibus_address_from_file(std::string_view text);

// Whether an engine of the framework ("IBus", "Fcitx 5") only lays out keys.
bool is_layout_engine(std::string_view framework, std::string_view engine);

}  // namespace fenro::linux
