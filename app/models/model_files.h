// Small file helpers shared by the model files' code (models.cpp) and the
// download (download.cpp); not part of the models' interface.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/paths.h"

namespace fenro::models::detail {

inline constexpr std::string_view kTarget = "fenro::models";
inline constexpr std::size_t kBlock = 1 << 20;  // reads and writes of 1 MiB

inline std::string sys_error(int err) { return os_error_text(err); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closes and reports the close's own error (a delayed write error on some
  // file systems).
  int close_checked() {
    int f = fd;
    fd = -1;
    return f >= 0 && ::close(f) != 0 ? errno : 0;
  }
};

// 0 or errno.
inline int write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// The length of a file (following links), or nothing when it cannot be read.
inline std::optional<std::uint64_t> file_length(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

inline void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

// Makes a rename or a new directory entry durable.
inline void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

inline std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace fenro::models::detail
