#include "app/store/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <vector>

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

// The stand-in folders handed out, so that folders below them are made
// without following a symlink.
std::mutex g_stand_ins_mu;
std::vector<std::string>* g_stand_ins = new std::vector<std::string>;  // never destroyed: used up to exit

void remember_stand_in(const std::string& path) {
  std::lock_guard lock(g_stand_ins_mu);
  if (std::find(g_stand_ins->begin(), g_stand_ins->end(), path) == g_stand_ins->end()) g_stand_ins->push_back(path);
}

std::optional<std::string> stand_in_above(const std::string& path) {
  std::lock_guard lock(g_stand_ins_mu);
  for (const auto& s : *g_stand_ins)
    if (path.size() > s.size() + 1 && path.compare(0, s.size(), s) == 0 && path[s.size()] == '/') return s;
  return std::nullopt;
}

// Creates `rel`'s folders one by one below `base`, each opened without
// following a symlink; `base` itself must still be our private folder.
std::optional<std::string> create_below(const std::string& base, const std::string& rel) {
  if (!usable_private_dir(base)) return os_error_text(ELOOP);
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return os_error_text(errno);
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    std::string name = rel.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(dir);
      return os_error_text(err);
    }
    int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (next < 0) return os_error_text(err);
    dir = next;
  }
  ::close(dir);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> temp_fallback_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmp = (t && *t) ? t : "/tmp";
  std::string base = fmt::format("{}/fenro-{}", tmp, static_cast<unsigned>(geteuid()));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
      if (usable_private_dir(path)) {
        remember_stand_in(path);
        return path;
      }
    }
  }
  return std::nullopt;
}

std::string config_base_dir() {
  if (auto dir = user_config_dir()) return *dir;
  return temp_fallback_dir().value_or(kNoFolder);
}

std::string data_base_dir() {
  if (auto dir = user_data_dir()) return *dir;
  return temp_fallback_dir().value_or(kNoFolder);
}

bool below_no_folder(const std::string& path) {
  const std::string_view none = kNoFolder;
  return path.compare(0, none.size(), none) == 0 && (path.size() == none.size() || path[none.size()] == '/');
}

std::string fenro_config_dir() { return config_base_dir() + "/Fenro"; }

std::string logs_dir() { return data_base_dir() + "/Fenro/Logs"; }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::optional<std::string> create_dir_all(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (auto stand_in = stand_in_above(path)) return create_below(*stand_in, path.substr(stand_in->size() + 1));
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
