// Test rig for the X11 and portal tests: an Xvfb server of the test's own, a
// private D-Bus daemon with no service folders (so no real portal can start),
// child processes, and a log sink that keeps the lines.
#pragma once

#include "app/linux/tests/process_test_support.h"
#include "app/linux/x11.h"
#include "fenro-core/log.h"
#include "fenro-core/tests/wait_until.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace fenro::testing {

// A child process; killed and reaped when the value goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    out_ = o.out_;
    partial_ = std::move(o.partial_);
    o.pid_ = -1;
    o.out_ = -1;
    return *this;
  }
  ~Child() { stop(); }

  // Starts argv with stdin from /dev/null (or `input` written to a pipe) and
  // stdout to a pipe when `capture`, else /dev/null. `extra_fd_to` > 0 keeps a
  // pipe's write end at that number in the child (for -displayfd and
  // --print-address); its read end is then the captured output.
  bool start(const std::vector<std::string>& argv, bool capture, int extra_fd_to = -1,
             const std::string* input = nullptr) {
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if ((capture || extra_fd_to > 0) && pipe2(out, O_CLOEXEC) != 0) return false;
    if (input && pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (extra_fd_to > 0) {
      posix_spawn_file_actions_adddup2(&fa, out[1], extra_fd_to);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    } else if (capture) {
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out[1] >= 0) close(out[1]);
    if (in[0] >= 0) close(in[0]);
    if (input) {
      size_t done = 0;
      while (rc == 0 && done < input->size()) {
        ssize_t n = write(in[1], input->data() + done, input->size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      close(in[1]);
    }
    out_ = out[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // One line of the captured output (without the newline), within `limit`.
  // What came of a line by then is kept for the next call: a deadline that
  // falls in the middle of a line (a busy machine stops the reader between
  // two bytes) must not cost the next call the line's start.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char c;
      ssize_t n = read(out_, &c, 1);
      if (n <= 0) return std::nullopt;
      if (c == '\n') return std::exchange(partial_, {});
      partial_.push_back(c);
    }
    return std::nullopt;
  }

  // Whether the child has ended (and closed its output): a line it never
  // wrote will not come.
  bool ended() {
    if (pid_ <= 0) return true;
    return waitpid(pid_, nullptr, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
  }

  // Everything the child writes until it exits; its exit status.
  int wait_all(std::string* output) {
    if (out_ >= 0 && output) {
      char buf[4096];
      ssize_t n;
      while ((n = read(out_, buf, sizeof buf)) > 0) output->append(buf, size_t(n));
    }
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // As wait_all, for at most `limit`: none, the child ended, when it had not
  // finished by then.
  std::optional<int> wait_within(std::chrono::milliseconds limit, std::string* output) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
      return int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()).count()));
    };
    char buf[4096];
    while (out_ >= 0) {
      pollfd p{out_, POLLIN, 0};
      const int ready = poll(&p, 1, left());
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        stop();
        return std::nullopt;
      }
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (output) output->append(buf, size_t(n));
    }
    // Its output is closed; its end comes through a descriptor that turns
    // readable then (called through syscall(): this C library declares
    // pidfd_open without C linkage).
    const int fd = pid_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      int ready;
      do ready = poll(&p, 1, left());
      while (ready < 0 && errno == EINTR);
      close(fd);
      if (ready == 0) {
        stop();
        return std::nullopt;
      }
    }
    return wait_all(nullptr);
  }

  void stop() {
    stop_process(pid_);
    pid_ = -1;
    partial_.clear();
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;  // the start of a line read_line has not returned yet
};

// Runs a command to its end: its exit status and standard output.
inline int run(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::string* input = nullptr) {
  Child c;
  if (!c.start(argv, output != nullptr, -1, input)) return -1;
  return c.wait_all(output);
}

// Xvfb on a free display number of its own choosing; sets DISPLAY.
class Xvfb {
 public:
  bool start() {
    if (!server_.start({"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, false, 3))
      return false;
    auto line = server_.read_line(std::chrono::seconds(20));
    if (!line || line->empty()) return false;
    display_ = ":" + *line;
    setenv("DISPLAY", display_.c_str(), 1);
    return true;
  }
  void stop() { server_.stop(); }
  const std::string& display() const { return display_; }
  pid_t pid() const { return server_.pid(); }

 private:
  Child server_;
  std::string display_;
};

// One Xvfb for a whole test program, started before its first test and
// stopped after its last.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(server_.start()) << "Xvfb did not start"; }
  void TearDown() override { server_.stop(); }
  const std::string& display() const { return server_.display(); }

 private:
  Xvfb server_;
};

// A session bus of the test's own, without service folders.
class PrivateBus {
 public:
  bool start(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    if (!daemon_.start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
                       false, 3))
      return false;
    auto line = daemon_.read_line();
    if (!line || line->empty()) return false;
    address_ = *line;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    return true;
  }
  void stop() { daemon_.stop(); }

 private:
  Child daemon_;
  std::string address_;
};

// Keeps every log line as "LEVEL target: message".
class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture* c = new LogCapture();
    return *c;
  }
  void install() { log::set_sink(&LogCapture::sink); }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    times_.clear();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(const std::string& needle) {
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Every line with the seconds since `base` (the first line's time by
  // default), for a failed test's output.
  std::string dump(std::optional<std::chrono::steady_clock::time_point> base = std::nullopt) {
    std::lock_guard lock(mu_);
    std::string out;
    if (lines_.empty()) return out;
    const auto from = base ? *base : times_.front();
    for (size_t i = 0; i < lines_.size(); ++i) {
      char at[32];
      snprintf(at, sizeof at, "%9.3f ", std::chrono::duration<double>(times_[i] - from).count());
      out += at + lines_[i] + "\n";
    }
    return out;
  }

 private:
  static void sink(log::Level level, std::string_view target, std::string_view message) {
    auto& c = get();
    std::lock_guard lock(c.mu_);
    c.lines_.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " +
                       std::string(message));
    c.times_.push_back(std::chrono::steady_clock::now());
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::filesystem::path make_temp_dir(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  char* p = mkdtemp(tmpl.data());
  return p ? std::filesystem::path(p) : std::filesystem::path();
}

// Bytes as lower-case hex, for messages about binary selections.
inline std::string hex(std::string_view s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// How long a reader of a selection may take: an owner that does not answer
// (stopped, or stuck) fails the test there, never holds it until ctest's
// limit.
inline constexpr std::chrono::seconds kSelectionReadLimit{10};

// Runs a reader of a selection (`xclip -o`) to its end: its exit status and
// standard output; -1, and a failure of the test naming the command, when it
// had not finished within kSelectionReadLimit.
inline int run_reader(const std::vector<std::string>& argv, std::string* output) {
  Child c;
  if (!c.start(argv, true)) return -1;
  if (std::optional<int> status = c.wait_within(kSelectionReadLimit, output)) return *status;
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  ADD_FAILURE() << "`" << command << "` got no answer within " << kSelectionReadLimit.count()
                << " s: the selection's owner does not answer";
  return -1;
}

// What another program reads from a selection (xclip also reads incremental
// transfers); none when it gets nothing, or no answer in time.
inline std::optional<std::string> xclip_out(const char* target = nullptr, const char* selection = "clipboard") {
  std::vector<std::string> argv = {"xclip", "-selection", selection, "-o"};
  if (target) argv.insert(argv.end(), {"-t", target});
  std::string out;
  if (run_reader(argv, &out) != 0) return std::nullopt;
  return out;
}

// The window that owns the selection xclip names `selection` ("clipboard",
// "primary"); 0 for none, or without an X server.
inline uint32_t selection_owner(const char* selection) {
  auto conn = fenro::linux::x11_connect();
  if (!conn) return 0;
  xcb_connection_t* c = conn->get();
  std::string name(selection);
  for (char& ch : name) ch = char(toupper(static_cast<unsigned char>(ch)));
  uint32_t owner = 0;
  if (auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr)) {
    if (auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr)) {
      owner = r->owner;
      free(r);
    }
    free(atom);
  }
  return owner;
}

// Puts `text` on a selection with xclip, which serves it from a child it
// leaves behind: true once that child owns the selection. The child asks
// for the selection only when it first waits for events, which a busy
// machine may put off until well after the command returned: the text
// alone does not tell, where the selection held the same one before.
inline bool xclip_set(const std::string& text, const char* selection = "clipboard") {
  const uint32_t before = selection_owner(selection);
  if (run({"xclip", "-selection", selection, "-i"}, nullptr, &text) != 0) return false;
  return wait_until([&] {
    const uint32_t now = selection_owner(selection);
    return now != 0 && now != before && xclip_out(nullptr, selection) == text;
  });
}

}  // namespace fenro::testing
