#include "app/store/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/store/own_file.h"
#include "app/store/paths.h"

namespace fenro::logfile {

namespace {

// Lines held before the file is open; a cap keeps a wedged start-up from
// growing memory without bound.
constexpr std::size_t kMaxHeldLines = 1000;

struct Writer {
  std::mutex mu;
  int fd = -1;
  bool holding = true;
  std::vector<std::string> held;
};

Writer& writer() {
  // Never destroyed: threads may still log while the process exits.
  static Writer* w = new Writer;
  return *w;
}

void write_all(int fd, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the rest of the line is dropped
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

double now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0.0;
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

void sink(log::Level level, std::string_view target, std::string_view message) {
  if (!log::log_enabled(level, target)) return;
  std::string line = format_line(now_seconds(), level, target, message);
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  if (w.holding) {
    if (w.held.size() < kMaxHeldLines) w.held.push_back(std::move(line));
    return;
  }
  if (w.fd < 0 || line.empty()) return;
  write_all(w.fd, line);
}

}  // namespace

std::string format_line(double unix_seconds, log::Level level, std::string_view target, std::string_view message) {
  char secs[64];
  std::snprintf(secs, sizeof secs, "%.3f", unix_seconds);
  std::string line;
  line.reserve(32 + target.size() + message.size());
  line += secs;
  line += ' ';
  line += log::level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

void install() { log::set_sink(&sink); }

std::optional<std::string> open(const std::string& dir, bool rotate) {
  // Where the folder cannot be made, that is the reason to tell: the open
  // below would only find the folder missing.
  const std::optional<std::string> folder_error = create_dir_all(dir);
  std::string path = dir + "/fenro.log";
  if (rotate) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kRotateAtBytes)
      ::rename(path.c_str(), (dir + "/fenro.old.log").c_str());
  }
  // A symlink in the log's place would have us append to a file of someone
  // else's choosing; a pipe there would hold start-up for ever.
  auto opened = open_own_file_for_append(path, 0666);
  std::optional<std::string> error;
  if (!opened) error = folder_error ? *folder_error : opened.error().text();
  int fd = opened ? opened->release() : -1;
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  w.fd = fd;
  w.holding = false;
  if (fd >= 0)
    for (const auto& line : w.held) write_all(fd, line);
  w.held.clear();
  w.held.shrink_to_fit();
  return error;
}

void flush() {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
}

}  // namespace fenro::logfile
