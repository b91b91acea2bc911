// What the benchmark programs share: files, the machine's load and
// processor time, child processes they start and stop, and the WAV copies
// they feed the program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fenro::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The machine's processor time so far: all of it, the idle part (idle and
// iowait) and the part the hypervisor stole (the first eight fields of
// /proc/stat's "cpu" line; the guest fields after them are already counted
// in user and nice).
struct CpuTimes {
  unsigned long long total = 0, idle = 0, steal = 0;
};

inline CpuTimes cpu_times() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  CpuTimes t;
  unsigned long long v = 0;
  for (int i = 0; i < 8 && in >> v; ++i) {
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;
    if (i == 7) t.steal = v;
  }
  return t;
}

inline double share(unsigned long long part, unsigned long long total) {
  return total ? 100.0 * static_cast<double>(part) / static_cast<double>(total) : 0.0;
}
inline double steal_percent(const CpuTimes& a, const CpuTimes& b) { return share(b.steal - a.steal, b.total - a.total); }
// In use by anyone: neither idle nor stolen.
inline double busy_percent(const CpuTimes& a, const CpuTimes& b) {
  return share((b.total - a.total) - (b.idle - a.idle) - (b.steal - a.steal), b.total - a.total);
}

// Starts argv with the environment changes (an empty value unsets); its
// standard output goes to a pipe (out_fd) or to the file `log`, its standard
// error to `log`.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
};

// The children to end when the benchmark is stopped (each slot written once,
// before the handler can need it).
inline pid_t g_children[8];
inline std::atomic<int> g_child_count{0};

inline void remember(pid_t pid) {
  const int i = g_child_count.load();
  if (pid > 0 && i < 8) {
    g_children[i] = pid;
    g_child_count.store(i + 1);
  }
}

inline void on_stop_signal(int) {
  for (int i = g_child_count.load() - 1; i >= 0; --i) kill(g_children[i], SIGTERM);
  _exit(1);
}

inline Child spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& log, bool pipe_out) {
  int fds[2] = {-1, -1};
  if (pipe_out && pipe(fds) != 0) return {};
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    for (const auto& [k, v] : env) {
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (pipe_out) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    } else if (fd >= 0) {
      dup2(fd, 1);
    }
    if (fd >= 0) dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  remember(child.pid);
  if (pipe_out) {
    close(fds[1]);
    child.out_fd = fds[0];
  }
  return child;
}

inline void stop(Child& child) {
  if (child.pid <= 0) return;
  kill(child.pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
      child.pid = -1;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  child.pid = -1;
}

inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A copy of the 16-bit WAV `from` at `to`, placed by a rename so that the
// program never reads half a file. The sample in the middle of its data is
// moved by `nudge` steps: the engine keeps the encoding of the audio it saw
// last and skips the encoder for the very same samples, which no user's two
// dictations ever are, so no dictation may repeat the one before.
inline bool place_copy(const fs::path& from, const fs::path& to, int nudge) {
  std::string bytes = read_text(from);
  const std::size_t tag = bytes.find("data", 12);
  if (tag == std::string::npos || tag + 8 > bytes.size()) return false;
  const std::size_t data = tag + 8;
  const std::size_t at = data + ((bytes.size() - data) / 4) * 2;
  if (at + 2 > bytes.size()) return false;
  auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                          (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
  sample = static_cast<std::int16_t>(sample + (sample > 0 ? -nudge : nudge));
  bytes[at] = static_cast<char>(static_cast<std::uint16_t>(sample) & 0xff);
  bytes[at + 1] = static_cast<char>(static_cast<std::uint16_t>(sample) >> 8);
  const fs::path part = to.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(part, to, ec);
  return !ec;
}

// A session bus of the benchmark's own in `dir`, without service folders;
// its address, or empty when it did not start.
inline std::string start_bus(const fs::path& dir, Child* bus) {
  const fs::path conf = dir / "bus.conf";
  std::ofstream(conf)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir="
      << dir.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  *bus = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, {},
               dir / "bus.out", true);
  return bus->out_fd >= 0 ? read_line(bus->out_fd) : std::string();
}

// The program's environment in the benchmark's private session: its own X
// server and bus, folders under `dir`, no sound server, the test key and
// audio feed (the WAV at `audio`), and the processor alone.
inline std::vector<std::pair<std::string, std::string>> program_environment(
    const std::string& display, const std::string& bus, const fs::path& dir, const fs::path& config,
    const fs::path& data, const fs::path& runtime, const fs::path& audio) {
  return {
      {"DISPLAY", display},
      {"DBUS_SESSION_BUS_ADDRESS", bus},
      {"XDG_CONFIG_HOME", config.string()},
      {"XDG_DATA_HOME", data.string()},
      {"XDG_CACHE_HOME", (dir / "cache").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"HOME", dir.string()},
      {"XDG_SESSION_TYPE", "x11"},
      {"WAYLAND_DISPLAY", ""},
      {"PULSE_SERVER", "unix:" + (dir / "no-sound-server").string()},
      {"FENRO_TEST_KEYS", "1"},
      {"FENRO_TEST_AUDIO", audio.string()},
      {"FENRO_TEST_MODELS", "1"},
      {"GGML_VK_VISIBLE_DEVICES", ""},
  };
}

// The length of a 16 kHz mono 16-bit WAV with a plain 44-byte header.
inline double wav_seconds(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0.0 : (static_cast<double>(size) - 44.0) / (16000.0 * 2.0);
}

}  // namespace fenro::bench
