#include "app/store/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/store/json_util.h"
#include "app/store/own_file.h"
#include "app/store/paths.h"
#include "fenro-core/languages.h"
#include "fenro-core/log.h"

namespace fenro {

namespace {

using Json = nlohmann::json;

template <typename E, std::size_t N>
std::optional<E> parse_id(const std::array<std::string_view, N>& ids, std::string_view id) {
  for (std::size_t i = 0; i < N; ++i)
    if (ids[i] == id) return static_cast<E>(i);
  return std::nullopt;
}

template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& ids) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += i + 1 == N ? " or " : ", ";
    out += fmt::format("`{}`", ids[i]);
  }
  return out;
}

struct ReadError {
  std::string message;
};

// An enumeration: its name as a string, or an object with that name as its one
// key and null as its value.
template <typename E, std::size_t N>
E read_enum(const Json& v, const std::array<std::string_view, N>& ids, std::string_view field) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    throw ReadError{fmt::format("invalid type for `{}`: {}, expected one of {}", field, fenro::json::type_name(v), expected_list(ids))};
  }
  auto e = parse_id<E>(ids, name);
  if (!e) throw ReadError{fmt::format("unknown variant `{}` for `{}`, expected one of {}", name, field, expected_list(ids))};
  return *e;
}

bool read_bool(const Json& v, std::string_view field) {
  if (!v.is_boolean()) throw ReadError{fmt::format("invalid type for `{}`: {}, expected a boolean", field, fenro::json::type_name(v))};
  return v.get<bool>();
}

std::optional<std::string> read_opt_string(const Json& v, std::string_view field) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw ReadError{fmt::format("invalid type for `{}`: {}, expected a string or null", field, fenro::json::type_name(v))};
  return v.get<std::string>();
}

std::vector<std::string> read_languages(const Json& v) {
  if (!v.is_array()) throw ReadError{fmt::format("invalid type for `languages`: {}, expected a list of strings", fenro::json::type_name(v))};
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw ReadError{fmt::format("invalid type in `languages`: {}, expected a string", fenro::json::type_name(e))};
    out.push_back(e.get<std::string>());
  }
  return out;
}

constexpr std::array<std::string_view, 10> kFields = {"languages",       "hotkey",  "activation", "insert_method",
                                                      "launch_at_login", "use_gpu", "microphone", "setup_done",
                                                      "help_improve",    "language"};

void read_field(Settings& s, std::size_t index, const Json& v) {
  switch (index) {
    case 0: s.languages = read_languages(v); break;
    case 1: s.hotkey = read_enum<Hotkey>(v, kHotkeyIds, "hotkey"); break;
    case 2: s.activation = read_enum<Activation>(v, kActivationIds, "activation"); break;
    case 3: s.insert_method = read_enum<InsertMethod>(v, kInsertMethodIds, "insert_method"); break;
    case 4: s.launch_at_login = read_bool(v, "launch_at_login"); break;
    case 5: s.use_gpu = read_bool(v, "use_gpu"); break;
    case 6: s.microphone = read_opt_string(v, "microphone"); break;
    case 7: s.setup_done = read_bool(v, "setup_done"); break;
    case 8: s.help_improve = read_bool(v, "help_improve"); break;
    case 9: s.language = read_opt_string(v, "language"); break;
  }
}

Settings read_record(const Json& v) {
  Settings s;
  bool have_languages = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (it.key() == kFields[i]) {
          read_field(s, i, it.value());
          if (i == 0) have_languages = true;
        }
      }
    }
  } else if (v.is_array()) {
    if (v.size() > kFields.size())
      throw ReadError{fmt::format("invalid length {}, expected at most {} elements", v.size(), kFields.size())};
    for (std::size_t i = 0; i < v.size(); ++i) read_field(s, i, v[i]);
    have_languages = !v.empty();
  } else {
    throw ReadError{fmt::format("invalid type: {}, expected the settings record", fenro::json::type_name(v))};
  }
  if (!have_languages) s.languages = default_languages();
  return s;
}


nlohmann::ordered_json to_ordered(const Settings& s) {
  nlohmann::ordered_json o;
  o["languages"] = nlohmann::ordered_json::array();
  for (const auto& l : s.languages) o["languages"].push_back(l);
  o["hotkey"] = std::string(hotkey_id(s.hotkey));
  o["activation"] = std::string(activation_id(s.activation));
  o["insert_method"] = std::string(insert_method_id(s.insert_method));
  o["launch_at_login"] = s.launch_at_login;
  o["use_gpu"] = s.use_gpu;
  o["microphone"] = s.microphone ? nlohmann::ordered_json(*s.microphone) : nlohmann::ordered_json(nullptr);
  o["setup_done"] = s.setup_done;
  o["help_improve"] = s.help_improve;
  return o;
}

void migrate_and_normalize(Settings& s) {
  if (s.language) {
    std::string legacy = std::move(*s.language);
    s.language.reset();
    if (s.languages.empty() || s.languages == default_languages()) {
      if (legacy == "ru") s.languages = {"ru", "en"};
      else s.languages = {legacy};
    }
  }
  std::vector<std::string> kept;
  for (const auto& entry : s.languages) {
    auto code = normalize_language_code(entry);
    if (code && std::find(kept.begin(), kept.end(), *code) == kept.end()) kept.push_back(*code);
  }
  s.languages = std::move(kept);
}

}  // namespace

std::optional<Activation> parse_activation(std::string_view id) { return parse_id<Activation>(kActivationIds, id); }
std::optional<InsertMethod> parse_insert_method(std::string_view id) { return parse_id<InsertMethod>(kInsertMethodIds, id); }
std::optional<Hotkey> parse_hotkey(std::string_view id) { return parse_id<Hotkey>(kHotkeyIds, id); }

namespace {
std::mutex g_session_languages_mu;
std::vector<std::string> g_session_languages;
}  // namespace

void set_session_languages(std::vector<std::string> detected) {
  std::lock_guard lock(g_session_languages_mu);
  g_session_languages = std::move(detected);
}

std::vector<std::string> default_languages() {
  std::lock_guard lock(g_session_languages_mu);
  for (const auto& code : g_session_languages)
    if (code != "en") return {code, "en"};
  return {"en"};
}

Settings default_settings() {
  Settings s;
  s.languages = default_languages();
  return s;
}

std::string settings_path() { return fenro_config_dir() + "/settings.json"; }

SettingsParse settings_from_json(const Json& value) {
  try {
    return {read_record(value), {}};
  } catch (const ReadError& e) {
    return {std::nullopt, e.message};
  }
}

SettingsParse parse_settings_file(std::string_view text) {
  auto parsed = fenro::json::parse_strict(text);
  if (!parsed.value) return {std::nullopt, parsed.error};
  auto result = settings_from_json(*parsed.value);
  if (result.settings) migrate_and_normalize(*result.settings);
  return result;
}

SettingsParse settings_from_args(const Json& args) {
  auto fail = [](const std::string& reason) {
    return SettingsParse{std::nullopt, fmt::format("invalid args `{}` for command `{}`: {}", "settings", "save_settings", reason)};
  };
  if (!args.is_object() || !args.contains("settings"))
    return fail(fmt::format("command {} missing required key {}", "save_settings", "settings"));
  auto result = settings_from_json(args.at("settings"));
  if (!result.settings) return fail(result.error);
  return result;
}

namespace {

// The reader's message as one line of text: bytes of a binary file that are
// not UTF-8 are written as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size() && (len == 1 ? c >= 0x20 && c != 0x7f : c >= 0xc2 && c <= 0xf4);
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return {};
}

// Why what stands at `path` gives no record, when it is no file to read.
std::string what_stands_there(const std::string& path, const OwnFileError& error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (::stat(path.c_str(), &st) != 0) return "a link to a file that is not there";
      if (auto kind = kind_of(st.st_mode); !kind.empty()) return fmt::format("a link to {}, not a file", kind);
    } else if (auto kind = kind_of(st.st_mode); !kind.empty()) {
      return fmt::format("{}, not a file", kind);
    }
  }
  if (error.kind == OwnFileError::Kind::TooLarge) return fmt::format("larger than {} bytes", kSmallFileLimit);
  return error.text();
}

LoadedSettings unreadable(std::string why) {
  log::warn("fenro::settings", "settings unreadable, using defaults: {}", why);
  return {default_settings(), SettingsFound::Unreadable};
}

}  // namespace

LoadedSettings read_settings_file() {
  const std::string path = settings_path();
  if (below_no_folder(path)) return {default_settings(), SettingsFound::Missing};
  // Whatever stands there (a pipe, a folder, a device, a file too large) is
  // left as it is: only its name is examined, never anything it leads to.
  auto text = read_own_file(path, kSmallFileLimit);
  if (!text) {
    struct stat st;
    // Nothing at all at the path is a first run; a link to nothing is not.
    if (text.error().kind == OwnFileError::Kind::Missing && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
      return {default_settings(), SettingsFound::Missing};
    return unreadable(what_stands_there(path, text.error()));
  }
  auto result = parse_settings_file(*text);
  if (!result.settings) return unreadable(printable(result.error));
  return {std::move(*result.settings), SettingsFound::Read};
}

Settings load_settings() { return read_settings_file().settings; }

std::string settings_to_pretty_json(const Settings& s) {
  return to_ordered(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string settings_to_json(const Settings& s) {
  return to_ordered(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> write_settings(const Settings& settings) {
  std::string path = settings_path();
  if (below_no_folder(path)) return std::nullopt;  // no folder of ours: the settings live in memory only
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto err = create_dir_all(dir)) return err;
  return replace_own_file(path, settings_to_pretty_json(settings));
}

SettingsWrite write_settings_keeping_unreadable(const Settings& settings) {
  std::string path = settings_path();
  if (below_no_folder(path)) return {};
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto err = create_dir_all(dir)) return {err, std::nullopt};
  SettingsWrite result;
  result.error = replace_own_file(path, settings_to_pretty_json(settings), [&]() -> std::optional<std::string> {
    KeptAside kept = keep_aside(path, kUnreadableSettingsSuffix);
    result.kept_as = std::move(kept.kept_as);
    return kept.error;
  });
  return result;
}

}  // namespace fenro
