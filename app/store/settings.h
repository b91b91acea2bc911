// app/store: the user's files (settings.json, speed.json, the folders, the
// log) and the JSON helpers they share. Used by start-up, the main thread's
// commands, the finisher (speed) and the model loader (folders).
//
// The user's settings record and settings.json.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fenro {

enum class Activation { TapOrHold = 0, OnPress = 1, WhileHeld = 2 };
enum class InsertMethod { Paste = 0, Type = 1 };
enum class Hotkey {
  RightCtrl = 0, RightAlt, RightShift, CapsLock, ScrollLock, Pause, Insert, F8, F9, F10, F11, F12
};

inline constexpr std::array<std::string_view, 3> kActivationIds = {"tap-or-hold", "on-press", "while-held"};
inline constexpr std::array<std::string_view, 2> kInsertMethodIds = {"paste", "type"};
inline constexpr std::array<std::string_view, 12> kHotkeyIds = {
    "right-ctrl", "right-alt", "right-shift", "caps-lock", "scroll-lock", "pause",
    "insert",     "f8",        "f9",          "f10",       "f11",         "f12"};

inline std::string_view activation_id(Activation a) { return kActivationIds[static_cast<int>(a)]; }
inline std::string_view insert_method_id(InsertMethod m) { return kInsertMethodIds[static_cast<int>(m)]; }
inline std::string_view hotkey_id(Hotkey h) { return kHotkeyIds[static_cast<int>(h)]; }
std::optional<Activation> parse_activation(std::string_view id);
std::optional<InsertMethod> parse_insert_method(std::string_view id);
std::optional<Hotkey> parse_hotkey(std::string_view id);

struct Settings {
  std::vector<std::string> languages;  // main one first; empty = any language
  Hotkey hotkey = Hotkey::RightCtrl;
  Activation activation = Activation::TapOrHold;
  InsertMethod insert_method = InsertMethod::Paste;
  bool launch_at_login = true;
  bool use_gpu = true;
  std::optional<std::string> microphone;  // none = automatic choice
  bool setup_done = false;
  bool help_improve = false;
  std::optional<std::string> language;  // legacy; read and migrated, never written

  bool operator==(const Settings&) const = default;
};

// The defaults, with `languages` from default_languages().
Settings default_settings();

// The languages the desktop session suggests, most likely first. Start-up
// asks the desktop layer once and hands them here before settings are read;
// until then the defaults name English alone. Safe from any thread.
void set_session_languages(std::vector<std::string> detected);

// [first session language that is not "en", "en"], or ["en"].
std::vector<std::string> default_languages();

// settings.json in the Fenro folder under the user configuration folder.
std::string settings_path();

// Reads settings.json. Never fails: a missing file gives the defaults
// silently, anything else that gives no record (an unparsable or oversized
// file, a folder, a pipe, a link to nothing) the defaults with one warning
// that says why. Whatever stands there is left as it is.
Settings load_settings();

// What load_settings found at settings_path.
enum class SettingsFound {
  Missing,     // nothing stands there, or there is no folder of ours: a first run
  Read,        // the user's record
  Unreadable,  // something stands there that gives no record: the defaults stand in for it
};
struct LoadedSettings {
  Settings settings;
  SettingsFound found = SettingsFound::Missing;
};
LoadedSettings read_settings_file();

// Parses settings.json's text: migration and normalisation included. The
// error is the reader's message.
struct SettingsParse {
  std::optional<Settings> settings;
  std::string error;
};
SettingsParse parse_settings_file(std::string_view text);

// Reads a Settings record from a JSON value (object or array form), with no
// migration and no normalisation. Error text on failure.
SettingsParse settings_from_json(const nlohmann::json& value);

// Reads the value under "settings" of the save_settings command's arguments.
SettingsParse settings_from_args(const nlohmann::json& args);

// Writes settings.json through settings.json.tmp and a rename. Returns the
// operating system's error text ("{} (os error {})") on failure.
std::optional<std::string> write_settings(const Settings& settings);

// The name under which the first write keeps a settings.json that could not
// be read: settings.json.unreadable, else the first free one of
// settings.json.unreadable.1, .2, …; an older kept file is never replaced.
inline constexpr std::string_view kUnreadableSettingsSuffix = ".unreadable";

// The first write after start-up found settings.json unreadable: the record
// goes to settings.json.tmp and is synced, then whatever stands at
// settings.json is renamed (never followed, opened or read) to the name
// above, and only then the new file takes its place. When it cannot be
// moved, nothing is written.
struct SettingsWrite {
  std::optional<std::string> error;    // as write_settings
  std::optional<std::string> kept_as;  // the kept file's path; none when nothing stood there
};
SettingsWrite write_settings_keeping_unreadable(const Settings& settings);

// Pretty (settings.json) and compact (the snapshot's block) forms.
std::string settings_to_pretty_json(const Settings& settings);
std::string settings_to_json(const Settings& settings);

}  // namespace fenro
