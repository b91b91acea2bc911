#include "app/store/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace fenro {

namespace {

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir && *result->pw_dir)
    return std::string(result->pw_dir);
  return std::nullopt;
}

std::optional<std::string> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return std::string(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home + "/" + fallback;
}

// A folder we made ourselves, owned by us, not a symlink, no access for others.
bool usable_private_dir(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::string temp_fallback_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmp = (t && *t) ? t : "/tmp";
  std::string base = fmt::format("{}/fenro-{}", tmp, static_cast<unsigned>(geteuid()));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
      if (usable_private_dir(path)) return path;
    }
  }
  return base;  // nothing safe found: callers' writes then fail there
}

std::string fenro_config_dir() {
  auto dir = user_config_dir();
  return (dir ? *dir : temp_fallback_dir()) + "/Fenro";
}

std::string logs_dir() {
  auto dir = user_data_dir();
  return (dir ? *dir : temp_fallback_dir()) + "/Fenro/Logs";
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::optional<std::string> create_dir_all(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return os_error_text(errno);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return os_error_text(ENOTDIR);
  return std::nullopt;
}

}  // namespace fenro
