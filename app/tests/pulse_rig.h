// A private PulseAudio server and virtual microphones fed in real time, for
// the tests and benchmarks that record through the real microphone code.
//
// PulseServer points the process's environment (XDG_RUNTIME_DIR, HOME,
// PULSE_SERVER, ...) at a folder of its own and starts `pulseaudio` there
// with a null sink; the server never outlives the process. PipeMic is a pipe
// source of that server (by `pactl`, so it works on PipeWire's Pulse server
// too) with a feeder thread that writes 16 kHz mono 16-bit blocks every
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

inline bool server_answers_within(std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;;) {
    if (run("pactl info >/dev/null 2>&1") == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class PulseServer {
 public:
  // Makes the folder and points the environment at it; starts nothing.
  // False when pulseaudio or pactl is missing.
  bool prepare() {
    if (run("command -v pulseaudio >/dev/null && command -v pactl >/dev/null") != 0) return false;
    char tmpl[] = "/tmp/fenro-pulse-rig-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
    return true;
  }

  // Starts the server on the folder's socket and waits until it answers.
  bool start() {
    const std::string d = dir_.string();
    const std::string proto = "module-native-protocol-unix auth-anonymous=1 socket=" + d + "/native";
    const std::string log = d + "/server.log";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the process, even stopped
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("pulseaudio", "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
             "--system=false", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
             "-L", proto.c_str(), "-L", "module-null-sink sink_name=speakers", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) pid_ = 0;
    return pid_ > 0 && server_answers_within(30s);
  }

  // Kills the server (a stopped one too) and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  void remove_folder() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

// A pipe source named `id`, shown as `description`, and its feeder: the tone
// while `speaking`, a faint noise otherwise, nothing at all while `stalled`
// (a source whose process hangs: the server then sends nothing either).
class PipeMic {
 public:
  PipeMic(std::filesystem::path dir, std::string id, std::string description, double tone)
      : dir_(std::move(dir)), id_(std::move(id)), description_(std::move(description)), tone_(tone) {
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
    if (!module_.empty()) run("pactl unload-module " + module_ + " >/dev/null 2>&1");
    module_.clear();
    std::lock_guard lock(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::atomic<bool> speaking{false};
  std::atomic<bool> stalled{false};

 private:
  void feed() {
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
      if (!stalled) {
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
  std::string module_;
  int loads_ = 0;
  std::mutex mu_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread feeder_;
};

}  // namespace fenro::pulse_rig
