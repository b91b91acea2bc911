// A private sound server and virtual microphones fed in real time, for the
// tests and benchmarks that record through the real microphone code.
//
// PulseServer points the process's environment (XDG_RUNTIME_DIR, HOME,
// PULSE_SERVER, ...) at a folder of its own and starts there either
// `pulseaudio` with a null sink, or PipeWire as a desktop runs it
// (`pipewire`, `wireplumber` on a session bus of its own, and
// `pipewire-pulse`), which the program reaches through the same PulseAudio
// protocol; no server outlives the process. PipeMic is a source of that
// server with a feeder thread that writes 16 kHz mono 16-bit blocks every
// 10 ms on an absolute schedule, as a sound card delivers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fenro::pulse_rig {

using namespace std::chrono_literals;

inline std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline bool server_answers_within(std::chrono::milliseconds limit) {
  return poll_until([] { return run("pactl info >/dev/null 2>&1") == 0; }, limit);
}

enum class Server { PulseAudio, PipeWire };

inline const char* server_name(Server s) { return s == Server::PulseAudio ? "PulseAudio" : "PipeWire"; }
inline void PrintTo(Server s, std::ostream* os) { *os << server_name(s); }

// Starts `argv` with its output appended to `log` and `env` ("NAME=value")
// added to its environment; the child is killed when this process ends, even
// while stopped. 0 when it could not be started.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log,
                   const std::vector<std::string>& env = {}, int stdin_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (stdin_fd >= 0) dup2(stdin_fd, 0);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid > 0 ? pid : 0;
}

// Kills `pid` (a stopped one too) and waits for it.
inline void end_child(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGCONT);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

class PulseServer {
 public:
  explicit PulseServer(Server kind = Server::PulseAudio) : kind_(kind) {}

  // Makes the folder and points the environment at it; starts nothing.
  // False when the server's programs or pactl are missing.
  bool prepare() {
    const char* needed = kind_ == Server::PulseAudio
                             ? "command -v pulseaudio && command -v pactl"
                             : "command -v pipewire && command -v wireplumber && command -v pipewire-pulse && "
                               "command -v pw-loopback && command -v pw-link && command -v pacat && command -v dbus-daemon && "
                               "command -v pactl";
    if (run(std::string("(") + needed + ") >/dev/null") != 0) return false;
    char tmpl[] = "/tmp/fenro-pulse-rig-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    // PipeWire and WirePlumber read their settings and keep their state there.
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    // A PipeWire of the machine named here would take our clients.
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
    return true;
  }

  // Starts the server on the folder's socket (on PipeWire, whichever of its
  // processes is not running) and waits until it answers.
  bool start() { return kind_ == Server::PulseAudio ? start_pulseaudio() : start_pipewire(); }

  // Kills the process that serves the PulseAudio protocol (a stopped one
  // too) and waits for it: on PipeWire the graph and its sources live on.
  void stop_pulse_server() { end_child(pid_); }

  // Kills every process of the server and waits for them.
  void stop() {
    end_child(pid_);
    end_child(session_manager_);
    end_child(graph_);
    end_child(bus_);
  }

  void remove_folder() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  // The process that serves the PulseAudio protocol.
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  Server kind() const { return kind_; }

 private:
  bool start_pulseaudio() {
    const std::string d = dir_.string();
    pid_ = spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
                  "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error", "-L",
                  "module-native-protocol-unix auth-anonymous=1 socket=" + d + "/native", "-L",
                  "module-null-sink sink_name=speakers"},
                 d + "/server.log");
    return pid_ > 0 && server_answers_within(30s);
  }

  // The graph first, then the session manager (which links streams to
  // devices and wants a session bus) and the Pulse server, each once what
  // it connects to is there.
  bool start_pipewire() {
    const std::filesystem::path bus = dir_ / "bus";
    const std::string log = (dir_ / "server.log").string();
    if (!bus_) {
      std::filesystem::remove(bus);
      bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()},
                   log);
    }
    if (!graph_) {
      std::filesystem::remove(dir_ / "pipewire-0");
      graph_ = spawn({"pipewire"}, log);
    }
    if (!bus_ || !graph_ ||
        !poll_until([&] { return std::filesystem::exists(bus) && std::filesystem::exists(dir_ / "pipewire-0"); },
                    30s))
      return false;
    if (!session_manager_)
      session_manager_ = spawn({"wireplumber"}, log, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string()});
    if (!pid_) pid_ = spawn({"pipewire-pulse"}, log);
    if (!session_manager_ || !pid_ || !server_answers_within(30s)) return false;
    return poll_until([] { return output_of("pactl list clients short").find("wireplumber") != std::string::npos; },
                      30s) &&
           run("pactl load-module module-null-sink sink_name=speakers >/dev/null") == 0;
  }

  Server kind_;
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  pid_t graph_ = 0;
  pid_t session_manager_ = 0;
  pid_t bus_ = 0;
};

// A microphone named `id`, shown as `description`, and its feeder: the tone
// while `speaking`, a faint noise otherwise, nothing at all once stalled.
//
// On PulseAudio it is a pipe source, and a stall stops the feeder: the
// server then sends nothing either. On PipeWire a loopback process presents
// a sink ("<id>_feed") as the source `id`, as a noise filter does, and the
// feeder plays into that sink through pacat, a stream like any player's
// (PipeWire's pipe source, read inside its Pulse server, was found to stop
// being read when made anew while another source recorded).
// A stall stops the loopback (SIGSTOP), which is how a hung source behaves
// on PipeWire: its node delivers nothing.
class PipeMic {
 public:
  PipeMic(std::filesystem::path dir, std::string id, std::string description, double tone,
          Server server = Server::PulseAudio)
      : dir_(std::move(dir)), id_(std::move(id)), description_(std::move(description)), tone_(tone), server_(server) {
    feeder_ = std::thread([this] { feed(); });
  }
  ~PipeMic() {
    done_ = true;
    feeder_.join();
    unload();
  }
  PipeMic(const PipeMic&) = delete;
  PipeMic& operator=(const PipeMic&) = delete;

  // Loads the source (again) on a new pipe.
  bool load() {
    // Of a source that went with its server.
    end_child(loopback_);
    end_child(player_);
    if (server_ == Server::PipeWire) return load_on_pipewire();
    const std::string fifo = (dir_ / (id_ + "-" + std::to_string(++loads_) + ".fifo")).string();
    module_ = output_of("pactl load-module module-pipe-source source_name=" + id_ + " file=" + fifo +
                        " format=s16le rate=16000 channels=1 \"source_properties=\\\"device.description='" +
                        description_ + "'\\\"\"");
    if (module_.empty()) return false;
    std::lock_guard lock(mu_);
    if (fd_ >= 0) close(fd_);  // of a source that went with its server
    fd_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    return fd_ >= 0;
  }
  void unload() {
    end_child(loopback_);
    end_child(player_);
    if (!module_.empty()) run("pactl unload-module " + module_ + " >/dev/null 2>&1");
    module_.clear();
    std::lock_guard lock(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The source stops delivering (true) or goes on (false).
  void set_stalled(bool stalled) {
    if (server_ == Server::PulseAudio) {
      stalled_ = stalled;
    } else if (loopback_ > 0) {
      kill(loopback_, stalled ? SIGSTOP : SIGCONT);
    }
  }

  std::atomic<bool> speaking{false};

 private:
  bool load_on_pipewire() {
    const std::string feed = id_ + "_feed";
    const std::string log = (dir_ / "server.log").string();
    loopback_ = spawn({"pw-loopback", "--channels=1", "--name=" + id_ + "-filter",
                       "--capture-props=media.class=Audio/Sink node.name=" + feed + " node.description=\"" +
                           description_ + " feed\"",
                       "--playback-props=media.class=Audio/Source node.name=" + id_ + " node.description=\"" +
                           description_ + "\""},
                      log);
    if (loopback_ <= 0) return false;
    if (!poll_until([&] { return run("pactl list short sinks 2>/dev/null | grep -qw " + feed) == 0; }, 30s))
      return false;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    const std::string player = id_ + "_player";
    player_ = spawn({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                     "--device=" + feed, "--client-name=" + player, "--stream-name=" + player},
                    log, {}, pipe_fds[0]);
    close(pipe_fds[0]);
    {
      std::lock_guard lock(mu_);
      if (fd_ >= 0) close(fd_);
      fd_ = pipe_fds[1];
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    // Ready once the session manager linked the player to the feed.
    return player_ > 0 && poll_until(
                              [&] {
                                return output_of("pw-link -l 2>/dev/null").find("|<- " + player + ":") !=
                                       std::string::npos;
                              },
                              30s);
  }

  void feed() {
    // A player that went (its microphone unloaded) makes a write fail,
    // never end the tests.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::vector<std::int16_t> block(160);
    std::uint32_t noise = 1;
    std::uint64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t g = 1; !done_; ++g) {
      for (auto& s : block) {
        float v;
        if (speaking) {
          v = 0.3f * static_cast<float>(std::sin(2 * M_PI * tone_ * static_cast<double>(n) / 16000.0));
        } else {
          noise = noise * 1664525u + 1013904223u;
          v = 0.002f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
        }
        s = static_cast<std::int16_t>(std::lround(v * 32767.0f));
        ++n;
      }
      if (!stalled_) {
        std::lock_guard lock(mu_);
        // A full pipe (the server not reading) drops the block, as a card would.
        if (fd_ >= 0) (void)!write(fd_, block.data(), block.size() * sizeof(std::int16_t));
      }
      std::this_thread::sleep_until(start + 10ms * g);
    }
  }

  std::filesystem::path dir_;
  std::string id_;
  std::string description_;
  double tone_;
  Server server_;
  pid_t loopback_ = 0;
  pid_t player_ = 0;
  std::atomic<bool> stalled_{false};
  std::string module_;
  int loads_ = 0;
  std::mutex mu_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread feeder_;
};

}  // namespace fenro::pulse_rig
