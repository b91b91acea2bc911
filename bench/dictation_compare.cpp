// Key release to text landing of whole dictations in the real program, with
// its overlay window drawn, against whisper.cpp's own command-line tool on
// the same WAV, model and thread count, run interleaved so that both see the
// same load: odd rounds run the dictation first, even rounds the tool.
//
// The dictation side is the staged program itself (FENRO_BENCH_PROGRAM, the
// build's stage/bin/fenro), started once for the whole run as a user who
// finished the setup would start it at login (--background): a private Xvfb,
// a private session bus without service folders (so no portal or tray host
// answers), fresh private folders (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, ...)
// with a settings file that marks the setup done on the processor, and the
// model in the models folder under the compact model's name, taken as it is
// (FENRO_TEST_MODELS=1, as in the real-program tests).
// The model is a generated one of the full size of large-v3-turbo (random
// weights; its decoder ends its text at once, so neither side falls back);
// no voice detector is placed unless FENRO_BENCH_DETECTOR names one: a
// detector with random weights finds speech in silence too, so every tail
// would run to its 2 s limit where a real detector ends it at the first
// quiet stretch; without one the program ends the tail on its energy rules,
// as the real detector does on the WAV's trailing silence. The dictation key comes through
// XTEST (FENRO_TEST_KEYS=1) and the audio from FENRO_TEST_AUDIO, which the
// program reads at each start and feeds in real time from then on; the key
// is held while the WAV plays and 0.4 s more, then released. The text is
// pasted into a window the benchmark owns (fenro_bench_paste_window), the
// focused and active window; nothing acts as window manager, so the overlay
// maps and draws as it would under one. Before the rounds one dictation of
// the first WAV seeds the program's call measure, as a user's first
// dictation does; it is not counted.
//
// fenro_s is the key's release (taken just before the XTEST release goes
// out) to the pasted text's arrival in the window, stamped by the window on
// the same monotonic clock: what the user waits for. log_s is the program's
// own figure from its log ("... s after the key's release", which counts
// from when its controller handled the release and ends when the text was
// recognised, before the paste): the difference to fenro_s is the key's way
// in and the paste's way out. The tool's figure (cli_s) is its total time
// without the model's loading, with the dictation's temperature step
// (-tpi 0.2) and the thread count the program logs for its engine.
// ratio = fenro_s / cli_s.
//
// Each row also gives the processor use of the program (all its threads,
// the engine's included) and of its child processes (the web processes that
// draw the overlay), in percent of one processor, while the key was held
// (rec) and from the release to the text (fin); whether the overlay window
// was seen mapped during the recording; the share of the machine's
// processor time the hypervisor stole while each side ran (steal_f,
// steal_t); the share of the machine's processor time in use by anyone
// (busy_f, busy_t); and the load average. Below each row, the program's own
// log line for the dictation.
//
// Run through bench/dictation_compare.sh (it makes the models, the WAVs and
// the tool). Environment:
//   FENRO_BENCH_PROGRAM   the staged program
//   FENRO_BENCH_MODEL     the speech model file
//   FENRO_BENCH_DETECTOR  a voice detector model file (optional; see above)
//   FENRO_BENCH_CLI       whisper-cli, or "none" to time the program alone
//   FENRO_BENCH_WAVS      "name=path name=path ..." (16 kHz mono WAVs)
//   FENRO_BENCH_ROUNDS    rounds over all WAVs (default 2)
//   FENRO_BENCH_DCONF     "fifo": the user's dconf database is a named pipe,
//                         so every gsettings run hangs (default: absent, so
//                         gsettings answers from the schemas' defaults)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/linux/tests/xvfb.h"
#include "bench/bench_support.h"
#include "fenro-core/types.h"

namespace {

using namespace fenro::bench;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::uint8_t kF9 = 75;  // X keycode of the dictation key

// Processor time (user + system, in clock ticks) of one process, and its
// parent's id; nothing when it is gone.
struct ProcStat {
  pid_t ppid = 0;
  unsigned long long ticks = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: the fields start after
  // the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  std::string state;
  ProcStat s;
  unsigned long long skip = 0, utime = 0, stime = 0;
  in >> state >> s.ppid;
  for (int i = 0; i < 9; ++i) in >> skip;  // pgrp .. cmajflt
  in >> utime >> stime;
  if (!in) return std::nullopt;
  s.ticks = utime + stime;
  return s;
}

// The processor time so far of the program and of all its descendants (the
// web processes and their helpers), in seconds. Descendants that ended in
// between are missed, which does not happen while the program runs.
struct TreeTimes {
  double program = 0, children = 0;
};

TreeTimes tree_times(pid_t program) {
  std::map<pid_t, ProcStat> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      if (auto s = proc_stat(pid)) all[pid] = *s;
    }
    closedir(d);
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  TreeTimes t;
  for (const auto& [pid, s] : all) {
    if (pid == program) {
      t.program = static_cast<double>(s.ticks) / tick;
      continue;
    }
    for (pid_t up = s.ppid; up > 1;) {
      if (up == program) {
        t.children += static_cast<double>(s.ticks) / tick;
        break;
      }
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.ppid;
    }
  }
  return t;
}

double mean(const std::vector<double>& v) {
  double sum = 0.0;
  for (const double x : v) sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// whisper-cli's total time without its model loading, in seconds; negative
// when it did not run.
double run_cli(const std::string& cli, const std::string& model, const std::string& wav, int threads,
               float temperature_step) {
  const std::string command = "'" + cli + "' -m '" + model + "' -f '" + wav + "' -t " + std::to_string(threads) +
                              " -l en -bs 1 -tpi " + std::to_string(temperature_step) + " 2>&1 >/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1.0;
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  std::smatch total, load;
  static const std::regex total_re(R"(total time =\s*([0-9.]+) ms)");
  static const std::regex load_re(R"(load time =\s*([0-9.]+) ms)");
  if (!std::regex_search(out, total, total_re) || !std::regex_search(out, load, load_re)) return -1.0;
  return (std::stod(total[1]) - std::stod(load[1])) / 1000.0;
}

// The pastes the target window reports, read on a thread of their own.
class Pastes {
 public:
  struct Paste {
    Clock::time_point at;
    std::string hex;
  };
  explicit Pastes(int fd) : fd_(fd) {
    std::thread([this] {
      for (;;) {
        const std::string line = read_line(fd_);
        if (line.empty()) return;
        std::istringstream in(line);
        std::string kind, hex;
        long long ns = 0;
        in >> kind >> ns >> hex;
        if (kind != "paste") continue;
        std::lock_guard lock(mu_);
        list_.push_back({Clock::time_point(std::chrono::nanoseconds(ns)), hex});
        cv_.notify_all();
      }
    }).detach();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return list_.size();
  }
  // The first paste after the first `seen`, waiting at most `limit`, or
  // sooner when `give_up` says so (checked every 100 ms).
  template <typename Pred>
  std::optional<Paste> wait_after(std::size_t seen, Clock::duration limit, Pred give_up) {
    const auto end = Clock::now() + limit;
    std::unique_lock lock(mu_);
    while (list_.size() <= seen) {
      if (Clock::now() > end) return std::nullopt;
      cv_.wait_for(lock, 100ms);
      if (list_.size() <= seen) {
        lock.unlock();
        const bool stop = give_up();
        lock.lock();
        if (stop && list_.size() <= seen) return std::nullopt;
      }
    }
    return list_[seen];
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Paste> list_;
};

// The benchmark's own X connection: the key through XTEST, and a look for
// the program's overlay window.
class X {
 public:
  explicit X(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  bool ok() const { return !xcb_connection_has_error(c_); }
  void key(std::uint8_t keycode, bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip: the event has reached the server when it returns.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // True when a top-level window titled "Fenro overlay" is viewable.
  bool overlay_viewable() {
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (!tree) return false;
    bool found = false;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      auto* name = xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, kids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
      if (!name) continue;
      const std::string title(static_cast<const char*>(xcb_get_property_value(name)),
                              static_cast<std::size_t>(xcb_get_property_value_length(name)));
      free(name);
      if (title != "Fenro overlay") continue;
      auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
      found = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attrs);
    }
    free(tree);
    return found;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// The program's log from an offset on.
class Log {
 public:
  explicit Log(fs::path path) : path_(std::move(path)) {}
  std::string since(std::size_t offset) const {
    const std::string all = read_text(path_);
    return offset < all.size() ? all.substr(offset) : std::string();
  }
  std::size_t size() const {
    std::error_code ec;
    const auto n = fs::file_size(path_, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }
  bool has(const std::string& text) const { return read_text(path_).find(text) != std::string::npos; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A model file in the models folder under the catalogue's name: a link to
// the generated one.
bool place_model(const fs::path& generated, const fs::path& dir, const std::string& name, std::string* why) {
  std::error_code ec;
  fs::create_symlink(fs::absolute(generated), dir / name, ec);
  if (ec) *why = (dir / name).string() + ": " + ec.message();
  return !ec;
}

struct Dictation {
  double seconds = -1.0;        // release -> text in the window; negative when none came
  double log_seconds = -1.0;    // the program's own figure
  double rec_program = 0, rec_children = 0, fin_program = 0, fin_children = 0;  // % of one processor
  bool overlay_seen = false;
  std::string outcome;          // the program's log line for it
};

class Bench {
 public:
  pid_t program_pid = -1;
  Pastes* pastes = nullptr;
  X* x = nullptr;
  Log* log = nullptr;
  fs::path audio;  // where FENRO_TEST_AUDIO points
  int placed_ = 0;  // dictations so far: each one's audio differs from the last

  Dictation dictate(const std::string& wav, double length) {
    Dictation d;
    if (!place_copy(wav, audio, ++placed_)) {
      d.outcome = "could not place " + wav;
      return d;
    }
    const std::size_t log_from = log->size();
    const std::size_t seen = pastes->count();
    const TreeTimes t0 = tree_times(program_pid);
    const auto pressed = Clock::now();
    x->key(kF9, true);
    // The overlay shows with the recording; look once it had time to map.
    const auto hold = std::chrono::milliseconds(static_cast<long>(length * 1000) + 400);
    std::this_thread::sleep_for(std::min<Clock::duration>(hold, 1s));
    d.overlay_seen = x->overlay_viewable();
    std::this_thread::sleep_until(pressed + hold);
    const TreeTimes t1 = tree_times(program_pid);
    const auto released = Clock::now();
    x->key(kF9, false);
    auto ended = [&] {
      const std::string text = log->since(log_from);
      return text.find("no speech heard") != std::string::npos ||
             text.find("dictation failed") != std::string::npos;
    };
    const auto paste = pastes->wait_after(seen, 600s, ended);
    const auto done = Clock::now();
    const TreeTimes t2 = tree_times(program_pid);
    if (paste) d.seconds = seconds(paste->at - released);
    const double rec = seconds(released - pressed), fin = seconds((paste ? paste->at : done) - released);
    d.rec_program = 100.0 * (t1.program - t0.program) / rec;
    d.rec_children = 100.0 * (t1.children - t0.children) / rec;
    d.fin_program = 100.0 * (t2.program - t1.program) / fin;
    d.fin_children = 100.0 * (t2.children - t1.children) / fin;
    // The log line comes just before the paste; let it land.
    std::this_thread::sleep_for(200ms);
    const std::string text = log->since(log_from);
    static const std::regex line_re(R"(([^\n]*(recognized|no speech heard|dictation failed)[^\n]*))");
    static const std::regex release_re(R"(\(([0-9.]+) s after the key's release\))");
    std::smatch m;
    if (std::regex_search(text, m, line_re)) {
      d.outcome = m[1];
      std::smatch r;
      if (std::regex_search(d.outcome, r, release_re)) d.log_seconds = std::stod(r[1]);
    }
    // Let the paste's clipboard restore and the overlay settle before the
    // next run.
    std::this_thread::sleep_for(1s);
    return d;
  }
};

}  // namespace

int main() {
  const char* program = std::getenv("FENRO_BENCH_PROGRAM");
  const char* model = std::getenv("FENRO_BENCH_MODEL");
  const char* detector = std::getenv("FENRO_BENCH_DETECTOR");
  const char* cli = std::getenv("FENRO_BENCH_CLI");
  const char* wavs_env = std::getenv("FENRO_BENCH_WAVS");
  if (detector && !*detector) detector = nullptr;
  if (!program || !model || !cli || !wavs_env) {
    std::fprintf(stderr,
                 "set FENRO_BENCH_PROGRAM, FENRO_BENCH_MODEL, FENRO_BENCH_CLI and FENRO_BENCH_WAVS "
                 "(see bench/dictation_compare.sh)\n");
    return 2;
  }
  const int rounds = std::getenv("FENRO_BENCH_ROUNDS") ? std::atoi(std::getenv("FENRO_BENCH_ROUNDS")) : 2;
  // "none": the program's side alone (no ratio), where only its own figures
  // are compared, such as two builds of it.
  const bool skip_tool = std::string_view(cli) == "none";
  std::vector<std::pair<std::string, std::string>> wavs;
  {
    std::istringstream in(wavs_env);
    for (std::string item; in >> item;) {
      const auto eq = item.find('=');
      if (eq != std::string::npos) wavs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
  }
  if (wavs.empty()) {
    std::fprintf(stderr, "FENRO_BENCH_WAVS names no WAV\n");
    return 2;
  }

  // A fresh user who finished the setup on the processor.
  char tmpl[] = "/tmp/fenro-dictation-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path config = dir / "config", data = dir / "data", run = dir / "run";
  const fs::path models = data / "Fenro" / "Models" / "whispercpp";
  fs::create_directories(config / "Fenro");
  fs::create_directories(models);
  fs::create_directories(run);
  chmod(run.c_str(), 0700);
  std::ofstream(config / "Fenro" / "settings.json")
      << R"({"languages":["en"],"hotkey":"f9","activation":"while-held","insert_method":"paste",)"
      << R"("launch_at_login":false,"use_gpu":false,"microphone":null,"setup_done":true,"help_improve":false})";
  // FENRO_BENCH_DCONF=fifo: the user's dconf database is a named pipe, on
  // which every gsettings run hangs until the program gives up on it.
  const char* dconf = std::getenv("FENRO_BENCH_DCONF");
  const bool dconf_fifo = dconf && std::string_view(dconf) == "fifo";
  if (dconf_fifo) {
    fs::create_directories(config / "dconf");
    if (mkfifo((config / "dconf" / "user").c_str(), 0600) != 0) {
      std::perror("mkfifo");
      return 1;
    }
  }
  std::string why;
  // FENRO_TEST_MODELS=1 makes the program take the files as they are, as the
  // real-program tests do: no generated file has the catalogue's length and
  // digest (the generated detector is even longer than the real one).
  // Nothing but the check of a present file changes with it.
  if (!place_model(model, models, "ggml-large-v3-turbo-q5_0.bin", &why) ||
      (detector && !place_model(detector, models, "ggml-silero-v5.1.2.bin", &why))) {
    std::fprintf(stderr, "model: %s\n", why.c_str());
    return 1;
  }

  // A stopped benchmark leaves no program, X server or bus behind.
  signal(SIGTERM, on_stop_signal);
  signal(SIGINT, on_stop_signal);
  signal(SIGHUP, on_stop_signal);
  fenro::testing::Xvfb xvfb;
  remember(xvfb.pid());
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  Child bus;
  const std::string bus_address = start_bus(dir, &bus);
  if (bus_address.empty()) {
    std::fprintf(stderr, "dbus-daemon gave no address\n");
    return 1;
  }
  const fs::path audio = dir / "dictation.wav";
  const auto env = program_environment(xvfb.display(), bus_address, dir, config, data, run, audio);

  // The window the text goes to, focused before the program starts.
  Child window = spawn({FENRO_BENCH_PASTE_WINDOW}, env, dir / "window.err", true);
  if (window.out_fd < 0 || read_line(window.out_fd).rfind("ready", 0) != 0) {
    std::fprintf(stderr, "the target window did not show\n");
    return 1;
  }
  Pastes pastes(window.out_fd);

  Log log(data / "Fenro" / "Logs" / "fenro.log");
  Child fenro = spawn({program, "--background"}, env, dir / "program.out", false);
  const auto load_start = Clock::now();
  while (!log.has("ready for dictation") && !log.has("model load: ")) {
    if (Clock::now() - load_start > 300s || waitpid(fenro.pid, nullptr, WNOHANG) == fenro.pid) break;
    std::this_thread::sleep_for(100ms);
  }
  if (!log.has("ready for dictation")) {
    std::fprintf(stderr, "the program is not ready for dictation\nlog:\n%s\noutput:\n%s\n",
                 read_text(log.path()).c_str(), read_text(dir / "program.out").c_str());
    return 1;
  }
  // The tool runs with the engine's own thread count.
  int threads = 0;
  {
    std::smatch m;
    const std::string text = read_text(log.path());
    static const std::regex threads_re(R"(speech model loaded on ([^\n]*), ([0-9]+) threads)");
    if (std::regex_search(text, m, threads_re)) threads = std::stoi(m[2]);
    if (detector && text.find("speech detector loaded") == std::string::npos)
      std::fprintf(stderr, "warning: the program runs without its voice detector\n");
  }
  if (threads <= 0) {
    std::fprintf(stderr, "the program's log gives no thread count\n");
    return 1;
  }

  X x(xvfb.display());
  if (!x.ok()) return 1;
  Bench bench;
  bench.program_pid = fenro.pid;
  bench.pastes = &pastes;
  bench.x = &x;
  bench.log = &log;
  bench.audio = audio;

  std::printf("program %s, model %s, %d threads, dconf database %s, load at start %s\n", program, model, threads,
              dconf_fifo ? "a named pipe" : "absent", loadavg().c_str());
  {
    const Dictation warm = bench.dictate(wavs.front().second, wav_seconds(wavs.front().second));
    std::printf("warm-up dictation (%s): %.2f s\n  %s\n", wavs.front().first.c_str(), warm.seconds,
                warm.outcome.c_str());
  }
  std::printf("%-14s %5s %5s %8s %6s %8s %6s %10s %10s %3s %7s %7s %6s %6s  %s\n", "dictation", "audio", "round",
              "fenro_s", "log_s", "cli_s", "ratio", "rec p/c %", "fin p/c %", "ovl", "steal_f", "steal_t",
              "busy_f", "busy_t", "load (1/5/15 min)");
  std::map<std::string, std::vector<double>> ratios;
  const float step = fenro::DecodeSettings{}.temperature_step;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [name, path] : wavs) {
      const double length = wav_seconds(path);
      Dictation d;
      double tool = -1.0;
      CpuTimes f0, f1, t0, t1;
      auto run_fenro = [&] {
        f0 = cpu_times();
        d = bench.dictate(path, length);
        f1 = cpu_times();
      };
      auto run_tool = [&] {
        t0 = cpu_times();
        if (!skip_tool) tool = run_cli(cli, model, path, threads, step);
        t1 = cpu_times();
      };
      if (round % 2) {
        run_fenro();
        run_tool();
      } else {
        run_tool();
        run_fenro();
      }
      const double ratio = d.seconds > 0 && tool > 0 ? d.seconds / tool : -1.0;
      if (ratio > 0) ratios[name].push_back(ratio);
      char rec[32], fin[32];
      std::snprintf(rec, sizeof rec, "%.0f/%.0f", d.rec_program, d.rec_children);
      std::snprintf(fin, sizeof fin, "%.0f/%.0f", d.fin_program, d.fin_children);
      std::printf("%-14s %5.1f %5d %8.2f %6.2f %8.2f %6.2f %10s %10s %3s %7.1f %7.1f %6.0f %6.0f  %s\n",
                  name.c_str(), length, round, d.seconds, d.log_seconds, tool, ratio, rec, fin,
                  d.overlay_seen ? "yes" : "NO", steal_percent(f0, f1), steal_percent(t0, t1), busy_percent(f0, f1),
                  busy_percent(t0, t1), loadavg().c_str());
      std::printf("  %s\n", d.outcome.c_str());
      std::fflush(stdout);
    }
  }
  // The first heavy run after a pause tends to be the slower one on a
  // virtual machine, and which side runs first alternates by round; so the
  // mean over an even number of rounds is given beside the median.
  std::printf("per dictation:   median ratio   mean ratio   rounds\n");
  for (const auto& [name, path] : wavs)
    std::printf("%-20s %10.3f %12.3f %8zu\n", name.c_str(), median(ratios[name]), mean(ratios[name]),
                ratios[name].size());
  std::fflush(nullptr);

  stop(fenro);
  stop(window);
  stop(bus);
  xvfb.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The paste reader's thread is detached.
  _exit(0);
}
