#include "app/linux/desktop_session.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <cstdlib>
#include <utility>

#include "app/store/own_file.h"
#include "app/store/paths.h"
#include "fenro-core/languages.h"

namespace fenro::linux {

namespace {


std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string strip_double_quotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  if (!g_utf8_validate(v, -1, nullptr)) return std::nullopt;
  return std::string(v);
}

// The child and whatever it started share a process group of their own, so
// that a tool which hangs takes its helpers down with it.
void own_process_group(gpointer) { setpgid(0, 0); }

void kill_and_reap(GPid pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int millis_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 60000));
}

// XKB layout name → language code.
constexpr std::pair<std::string_view, std::string_view> kLayouts[] = {
    {"us", "en"}, {"gb", "en"}, {"au", "en"}, {"ie", "en"}, {"nz", "en"}, {"za", "en"}, {"ru", "ru"},
    {"ua", "uk"}, {"by", "be"}, {"de", "de"}, {"at", "de"}, {"ch", "de"}, {"fr", "fr"}, {"be", "fr"},
    {"ca", "fr"}, {"es", "es"}, {"latam", "es"}, {"it", "it"}, {"pt", "pt"}, {"br", "pt"}, {"pl", "pl"},
    {"cz", "cs"}, {"sk", "sk"}, {"hu", "hu"}, {"ro", "ro"}, {"md", "ro"}, {"bg", "bg"}, {"rs", "sr"},
    {"hr", "hr"}, {"si", "sl"}, {"ba", "bs"}, {"mk", "mk"}, {"al", "sq"}, {"gr", "el"}, {"tr", "tr"},
    {"il", "he"}, {"eg", "ar"}, {"sa", "ar"}, {"ma", "ar"}, {"dz", "ar"}, {"iq", "ar"}, {"sy", "ar"},
    {"ara", "ar"}, {"ir", "fa"}, {"in", "hi"}, {"pk", "ur"}, {"bd", "bn"}, {"jp", "ja"}, {"kr", "ko"},
    {"cn", "zh"}, {"tw", "zh"}, {"th", "th"}, {"vn", "vi"}, {"id", "id"}, {"my", "ms"}, {"se", "sv"},
    {"no", "no"}, {"dk", "da"}, {"fi", "fi"}, {"is", "is"}, {"ee", "et"}, {"lv", "lv"}, {"lt", "lt"},
    {"nl", "nl"}, {"kz", "kk"}, {"uz", "uz"}, {"ge", "ka"}, {"am", "hy"}, {"az", "az"}, {"mn", "mn"},
};

}  // namespace

std::optional<std::string> read_text_file(const std::string& path) {
  auto text = read_own_file(path, kSmallFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string_view desktop_kind_name(DesktopKind kind) {
  switch (kind) {
    case DesktopKind::Gnome: return "Gnome";
    case DesktopKind::Kde: return "Kde";
    case DesktopKind::Other: return "Other";
  }
  return "Other";
}

void fix_environment() {
  if (is_wayland() && !std::getenv("GDK_BACKEND") && std::getenv("DISPLAY")) setenv("GDK_BACKEND", "x11", 1);
  // On a Wayland display (no X server to go through) WebKit's own renderer
  // stays: without it, a view with an alpha channel lays each update over
  // what it showed before, and only Wayland has see-through windows of that
  // kind (on X they are cut to shape and opaque).
  const char* backend = std::getenv("GDK_BACKEND");
  const bool wayland_windows =
      is_wayland() && (backend && *backend ? std::string_view(backend).starts_with("wayland") : !std::getenv("DISPLAY"));
  if (!wayland_windows && !std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

bool is_wayland() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::string_view(type) == "wayland") return true;
  return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

DesktopKind desktop_kind() {
  std::string value = env_text("XDG_CURRENT_DESKTOP").value_or("");
  gchar* upper = g_utf8_strup(value.c_str(), -1);
  std::string up = upper ? upper : "";
  g_free(upper);
  auto parts = split(up, ':');
  for (const auto& p : parts)
    if (p == "GNOME" || p == "GNOME-CLASSIC" || p == "UBUNTU" || p == "UNITY") return DesktopKind::Gnome;
  for (const auto& p : parts)
    if (p == "KDE") return DesktopKind::Kde;
  return DesktopKind::Other;
}

std::string os_pretty_name(const std::string& os_release_path) {
  auto text = read_text_file(os_release_path);
  if (!text) return "Linux";
  for (const auto& line : text_lines(*text)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) return strip_double_quotes(line.substr(12));
  }
  return "Linux";
}

std::optional<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<gchar*> args;
  for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  gint out_fd = -1;
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL |
                                              G_SPAWN_CLOEXEC_PIPES);
  gboolean ran = g_spawn_async_with_pipes(nullptr, args.data(), nullptr, flags, own_process_group, nullptr, &pid,
                                          nullptr, &out_fd, nullptr, &error);
  if (error) g_error_free(error);
  if (!ran) return std::nullopt;

  // The output until its end, then the exit, both within the deadline; a
  // child still running then is killed and reaped, and counts as failed.
  std::string out;
  bool open = true;
  while (open) {
    const int wait_ms = millis_left(deadline);
    if (wait_ms <= 0) break;
    pollfd p{out_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked at the top
    char buf[4096];
    ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
  }
  ::close(out_fd);
  if (open) {
    kill_and_reap(pid);
    return std::nullopt;
  }
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (millis_left(deadline) <= 0) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    // Its output is complete: the exit follows at once in all but a hung
    // child, which the deadline ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> run_gsettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run_tool(argv, kToolDeadline);
  if (!out) return std::nullopt;
  gchar* valid = g_utf8_make_valid(out->c_str(), static_cast<gssize>(out->size()));
  std::string result = trim(valid ? valid : "");
  g_free(valid);
  return result;
}

std::vector<std::string> detect_languages_from(const LanguageSources& src) {
  std::vector<std::string> candidates;
  std::vector<std::string> locales;
  if (auto v = env_text("LANGUAGE"))
    for (auto& piece : split(*v, ':')) locales.push_back(piece);
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto v = env_text(var)) locales.push_back(*v);
  for (const auto& loc : locales) {
    std::string code = loc.substr(0, loc.find_first_of("_-.@"));
    gchar* lower = g_utf8_strdown(code.c_str(), -1);
    push_language(candidates, lower ? lower : "");
    g_free(lower);
  }

  std::vector<std::string> layouts;
  if (src.gnome_sources) {
    auto pieces = split(trim(*src.gnome_sources), '\'');
    std::vector<std::string> quoted;
    for (std::size_t i = 1; i < pieces.size(); i += 2) quoted.push_back(pieces[i]);
    for (std::size_t i = 0; i + 1 < quoted.size(); i += 2)
      if (quoted[i] == "xkb") layouts.push_back(quoted[i + 1].substr(0, quoted[i + 1].find('+')));
  }
  for (const auto& line : text_lines(src.kxkbrc))
    if (line.rfind("LayoutList=", 0) == 0)
      for (auto& p : split(line.substr(11), ',')) layouts.push_back(trim(p));
  for (const auto& line : text_lines(src.default_keyboard))
    if (line.rfind("XKBLAYOUT=", 0) == 0)
      for (auto& p : split(strip_double_quotes(line.substr(10)), ',')) layouts.push_back(trim(p));
  for (const auto& name : layouts) {
    if (name.empty()) continue;
    for (const auto& [layout, code] : kLayouts)
      if (layout == name) {
        push_language(candidates, code);
        break;
      }
  }

  std::vector<std::string> result;
  for (const auto& c : candidates)
    if (is_language_code(c) && std::find(result.begin(), result.end(), c) == result.end()) result.push_back(c);
  return result;
}

std::vector<std::string> detect_languages() {
  LanguageSources src;
  src.gnome_sources = run_gsettings({"get", "org.gnome.desktop.input-sources", "sources"});
  if (auto cfg = user_config_dir()) src.kxkbrc = read_text_file(*cfg + "/kxkbrc").value_or("");
  src.default_keyboard = read_text_file("/etc/default/keyboard").value_or("");
  return detect_languages_from(src);
}

}  // namespace fenro::linux
