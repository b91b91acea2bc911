// What the overlay costs the user's processor: the real staged program
// (FENRO_BENCH_PROGRAM, the build's stage/bin/fenro) dictating under a
// private Xvfb, with its processes sampled from /proc once a second while
// it waits (idle, the peer: the program with its overlay hidden), while the
// key is held (rec) and from the key's release until the program logs the
// text (fin, the final call). Each process and each of the program's
// threads is given in percent of one processor: the mean over the phase and
// the highest one-second sample in it. The web processes are the program's
// children (WebKitWebProcess draws the overlay page; WebKitNetworkProcess
// serves its assets); the program's main thread runs GTK, which takes the
// web process's frames and puts them on the X server, and the engine's
// threads work during the final call. Targets: web processes <= 10 % while
// recording and <= 3 % during the final call.
//
// The program starts as a user who finished the setup would start it at
// login (--background, so only the overlay window exists): private folders,
// a private session bus without service folders, the key through XTEST
// (FENRO_TEST_KEYS=1) and the audio from FENRO_TEST_AUDIO, which the program
// reads at each start and feeds in real time, as a microphone would; the
// text goes to a plain focused window (fenro_bench_paste_window). The model
// is a generated one of the full size of the compact turbo model, so the
// final call takes as long as a user's (its decoder ends the text at once).
//
//   taskset -c 0,1 build/bench/fenro_overlay_cost
//
// Environment (all optional):
//   FENRO_BENCH_PROGRAM   the staged program (default: this build's)
//   FENRO_BENCH_MODEL     the speech model (default: generated once into
//                         FENRO_BENCH_DIR by fenro-make-model, ~0.6 GB)
//   FENRO_BENCH_WAV       a 16 kHz mono 16-bit WAV to dictate (default:
//                         about 10 s of espeak-ng speech, made with sox)
//   FENRO_BENCH_ROUNDS    dictations (default 3)
//   FENRO_BENCH_IDLE      seconds of the idle phase before each (default 5)
//   FENRO_BENCH_DIR       where the model and the WAV are kept (default
//                         /tmp/fenro-bench)
// The machine's load (/proc/loadavg) and the share of its processors in use
// by anyone are printed with each dictation: on a shared machine, read the
// figures beside them.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/tests/xvfb.h"
#include "bench/bench_support.h"

namespace {

using namespace fenro::bench;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kF9 = 75;  // X keycode of the dictation key

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// One /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat: the name, the parent
// and the processor time (user + system) in clock ticks.
struct Stat {
  std::string name;
  pid_t ppid = 0;
  unsigned long long ticks = 0;
};

std::optional<Stat> read_stat(const fs::path& path) {
  const std::string text = read_text(path);
  // The name may hold spaces and parentheses: the fields start after the
  // last ')'.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat s;
  s.name = text.substr(open + 1, close - open - 1);
  std::istringstream in(text.substr(close + 2));
  std::string state;
  unsigned long long skip = 0, utime = 0, stime = 0;
  in >> state >> s.ppid;
  for (int i = 0; i < 9; ++i) in >> skip;  // pgrp .. cmajflt
  in >> utime >> stime;
  if (!in) return std::nullopt;
  s.ticks = utime + stime;
  return s;
}

// One look at the program: each of its threads, grouped by thread name
// ("main" for the main thread), and each of its descendant processes (all
// their threads together), named "<name> <pid>". Ticks so far.
struct Sample {
  Clock::time_point at;
  unsigned long long program = 0;  // all its threads, those that ended too
  std::map<std::string, unsigned long long> threads;
  std::map<std::string, unsigned long long> children;
  std::map<std::string, unsigned long long> child_threads;
};

Sample sample(pid_t program) {
  Sample s;
  s.at = Clock::now();
  if (const auto st = read_stat("/proc/" + std::to_string(program) + "/stat")) s.program = st->ticks;
  const fs::path tasks = "/proc/" + std::to_string(program) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tasks, ec)) {
    const auto st = read_stat(e.path() / "stat");
    if (!st) continue;
    const bool main = e.path().filename() == std::to_string(program);
    s.threads[main ? std::string("main") : st->name] += st->ticks;
  }
  std::map<pid_t, Stat> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      if (auto st = read_stat(fs::path("/proc") / e->d_name / "stat")) all[pid] = *st;
    }
    closedir(d);
  }
  for (const auto& [pid, st] : all) {
    for (pid_t up = st.ppid; up > 1;) {
      if (up == program) {
        const std::string child = st.name + " " + std::to_string(pid);
        s.children[child] = st.ticks;
        // Its threads too, by name: where a web process spends its time.
        const fs::path child_tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& e : fs::directory_iterator(child_tasks, ec)) {
          const auto t = read_stat(e.path() / "stat");
          const bool main = e.path().filename() == std::to_string(pid);
          if (t) s.child_threads[child + " / " + (main ? std::string("main") : t->name)] += t->ticks;
        }
        break;
      }
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.ppid;
    }
  }
  return s;
}

// The figures of one phase: per row, the mean over the phase and the
// highest one-second sample, in percent of one processor.
struct Figure {
  double mean = 0, peak = 0;
};
using Figures = std::map<std::string, Figure>;

const std::string kWebTotal = "web processes (all)";
const std::string kProgramTotal = "program (all threads)";

// The rows of a phase from its samples (first and last bound the phase).
Figures figures(const std::vector<Sample>& samples) {
  Figures out;
  if (samples.size() < 2) return out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto percent = [&](unsigned long long a, unsigned long long b, double secs) {
    return secs > 0 && b >= a ? 100.0 * static_cast<double>(b - a) / tick / secs : 0.0;
  };
  auto rows = [&](const Sample& a, const Sample& b) {
    std::map<std::string, double> r;
    const double secs = seconds(b.at - a.at);
    double web = 0;
    for (const auto& [name, ticks] : b.threads) {
      auto it = a.threads.find(name);
      const double p = percent(it == a.threads.end() ? 0 : it->second, ticks, secs);
      r["  thread " + name] = p;
    }
    for (const auto& [name, ticks] : b.children) {
      auto it = a.children.find(name);
      const double p = percent(it == a.children.end() ? 0 : it->second, ticks, secs);
      r["  " + name] = p;
      web += p;
    }
    for (const auto& [name, ticks] : b.child_threads) {
      auto it = a.child_threads.find(name);
      r["    thread " + name] = percent(it == a.child_threads.end() ? 0 : it->second, ticks, secs);
    }
    r[kWebTotal] = web;
    r[kProgramTotal] = percent(a.program, b.program, secs);
    return r;
  };
  // The mean sums the pieces between samples: threads come and go (the
  // engine's workers live for one call) and each piece counts what they
  // did while seen.
  const double whole = seconds(samples.back().at - samples.front().at);
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double piece = seconds(samples[i].at - samples[i - 1].at);
    for (const auto& [name, p] : rows(samples[i - 1], samples[i])) {
      out[name].mean += whole > 0 ? p * piece / whole : 0.0;
      // A short last piece says little: only whole-second samples count for
      // the peak.
      if (piece >= 0.5) out[name].peak = std::max(out[name].peak, p);
    }
  }
  return out;
}

int run(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  return std::system((command + ">/dev/null 2>&1").c_str());
}

// The benchmark's own X connection, for the key.
class X {
 public:
  explicit X(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~X() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }
  void key(std::uint8_t keycode, bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip: the event has reached the server when it returns.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
};

// Samples once a second from now until `done` says so (checked every
// 100 ms), then once more at the end.
template <typename Done>
std::vector<Sample> sample_until(pid_t program, Done done) {
  std::vector<Sample> out{sample(program)};
  auto next = out.front().at + 1s;
  while (!done()) {
    if (Clock::now() >= next) {
      out.push_back(sample(program));
      next += 1s;
    }
    std::this_thread::sleep_for(100ms);
  }
  out.push_back(sample(program));
  return out;
}

struct Dictation {
  Figures idle, rec, fin;
  double rec_s = 0, fin_s = 0, busy = 0;
  std::string load_before, load_after, outcome;
};

void print_phases(const Dictation& d) {
  std::map<std::string, int> rows;
  for (const Figures* f : {&d.idle, &d.rec, &d.fin})
    for (const auto& [name, fig] : *f) rows[name] = 0;
  std::printf("  %-52s %12s %12s %12s\n", "% of one processor (mean/peak)", "idle", "rec", "fin");
  auto cell = [](const Figures& f, const std::string& name) {
    char buf[32];
    auto it = f.find(name);
    if (it == f.end()) return std::string("-");
    std::snprintf(buf, sizeof buf, "%.1f/%.0f", it->second.mean, it->second.peak);
    return std::string(buf);
  };
  auto row = [&](const std::string& name) {
    std::printf("  %-52s %12s %12s %12s\n", name.c_str(), cell(d.idle, name).c_str(), cell(d.rec, name).c_str(),
                cell(d.fin, name).c_str());
  };
  // Threads that did next to nothing in every phase are left out.
  auto busy = [&](const std::string& name) {
    double most = 0;
    for (const Figures* f : {&d.idle, &d.rec, &d.fin}) {
      auto it = f->find(name);
      if (it != f->end()) most = std::max(most, it->second.mean);
    }
    return most >= 0.3;
  };
  row(kWebTotal);
  for (const auto& [name, _] : rows) {
    if (name.rfind("  thread ", 0) == 0 || name.rfind("    thread ", 0) == 0 || name == kWebTotal ||
        name == kProgramTotal)
      continue;
    row(name);
    const std::string prefix = "    thread " + name.substr(2) + " / ";
    for (const auto& [sub, _2] : rows)
      if (sub.rfind(prefix, 0) == 0 && busy(sub)) row(sub);
  }
  row(kProgramTotal);
  for (const auto& [name, _] : rows)
    if (name.rfind("  thread ", 0) == 0 && busy(name)) row(name);
}

}  // namespace

int main() {
  const fs::path work = env_or("FENRO_BENCH_DIR", "/tmp/fenro-bench");
  const std::string program = env_or("FENRO_BENCH_PROGRAM", FENRO_BENCH_STAGED_PROGRAM);
  const int rounds = std::max(1, std::atoi(env_or("FENRO_BENCH_ROUNDS", "3").c_str()));
  const double idle_s = std::max(2.0, std::atof(env_or("FENRO_BENCH_IDLE", "5").c_str()));
  std::error_code ec;
  fs::create_directories(work, ec);

  // The same model and file name as the dictation comparison, which makes
  // it the same way.
  fs::path model = env_or("FENRO_BENCH_MODEL", (work / "ggml-large-v3-turbo-random-q5_0.bin").string());
  if (!fs::exists(model)) {
    std::printf("making %s ...\n", model.c_str());
    std::fflush(stdout);
    if (run({FENRO_BENCH_MAKE_MODEL, "speech", model.string(), "large-v3-turbo", "q5_0"}) != 0) {
      std::fprintf(stderr, "could not make the model\n");
      return 1;
    }
  }
  fs::path wav = env_or("FENRO_BENCH_WAV", (work / "overlay-10s.wav").string());
  if (!fs::exists(wav)) {
    const fs::path raw = work / "overlay-raw.wav";
    if (run({"espeak-ng", "-w", raw.string(),
             "the weather report for tomorrow says light rain in the morning and a dry afternoon with a cool "
             "wind from the north please send the slides to the team before the meeting and remind everyone"}) !=
            0 ||
        run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()}) != 0) {
      std::fprintf(stderr, "could not make the WAV (espeak-ng, sox)\n");
      return 1;
    }
    fs::remove(raw, ec);
  }
  const double length = wav_seconds(wav);

  // A fresh user who finished the setup on the processor.
  char tmpl[] = "/tmp/fenro-overlay-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path config = dir / "config", data = dir / "data", runtime = dir / "run";
  const fs::path models = data / "Fenro" / "Models" / "whispercpp";
  fs::create_directories(config / "Fenro");
  fs::create_directories(models);
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  std::ofstream(config / "Fenro" / "settings.json")
      << R"({"languages":["en"],"hotkey":"f9","activation":"while-held","insert_method":"paste",)"
      << R"("launch_at_login":false,"use_gpu":false,"microphone":null,"setup_done":true,"help_improve":false})";
  // FENRO_TEST_MODELS=1 takes the generated file as it is, under the
  // compact model's name.
  fs::create_symlink(fs::absolute(model), models / "ggml-large-v3-turbo-q5_0.bin", ec);
  if (ec) {
    std::fprintf(stderr, "model: %s\n", ec.message().c_str());
    return 1;
  }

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
  const auto env = program_environment(xvfb.display(), bus_address, dir, config, data, runtime, audio);
  Child window = spawn({FENRO_BENCH_PASTE_WINDOW}, env, dir / "window.err", true);
  if (window.out_fd < 0 || read_line(window.out_fd).rfind("ready", 0) != 0) {
    std::fprintf(stderr, "the target window did not show\n");
    return 1;
  }
  // The pastes are not looked at; their reports are read away so that the
  // window never blocks on its output.
  std::thread([fd = window.out_fd] {
    while (!read_line(fd).empty()) {
    }
  }).detach();

  const fs::path log = data / "Fenro" / "Logs" / "fenro.log";
  auto log_has = [&](const std::string& text, std::size_t from = 0) {
    const std::string all = read_text(log);
    return from < all.size() && all.find(text, from) != std::string::npos;
  };
  Child fenro = spawn({program, "--background"}, env, dir / "program.out", false);
  const auto load_start = Clock::now();
  while (!log_has("ready for dictation") && !log_has("model load: ")) {
    if (Clock::now() - load_start > 300s || waitpid(fenro.pid, nullptr, WNOHANG) == fenro.pid) break;
    std::this_thread::sleep_for(100ms);
  }
  if (!log_has("ready for dictation")) {
    std::fprintf(stderr, "the program is not ready for dictation\nlog:\n%s\noutput:\n%s\n", read_text(log).c_str(),
                 read_text(dir / "program.out").c_str());
    return 1;
  }
  X x(xvfb.display());
  if (!x.ok()) return 1;

  std::printf("program %s\nmodel %s\naudio %s (%.1f s), %d dictations, processors %u, load at start %s\n",
              program.c_str(), model.c_str(), wav.c_str(), length, rounds, std::thread::hardware_concurrency(),
              loadavg().c_str());
  std::vector<Dictation> all;
  // The first dictation warms the engine and the page up, as a user's first
  // does; it is measured but left out of the means.
  for (int round = 0; round <= rounds; ++round) {
    Dictation d;
    if (!place_copy(wav, audio, round + 1)) {
      std::fprintf(stderr, "could not place the WAV\n");
      return 1;
    }
    d.load_before = loadavg();
    const CpuTimes m0 = cpu_times();
    const auto idle_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle_s));
    d.idle = figures(sample_until(fenro.pid, [&] { return Clock::now() >= idle_end; }));
    const std::size_t log_from = fs::file_size(log, ec);
    const auto pressed = Clock::now();
    x.key(kF9, true);
    const auto hold = pressed + std::chrono::milliseconds(static_cast<long>(length * 1000) + 400);
    const auto rec = sample_until(fenro.pid, [&] { return Clock::now() >= hold; });
    const auto released = Clock::now();
    x.key(kF9, false);
    bool ended = false;
    const auto fin = sample_until(fenro.pid, [&] {
      ended = log_has("recognized", log_from) || log_has("no speech heard", log_from) ||
              log_has("dictation failed", log_from);
      return ended || Clock::now() - released > 600s;
    });
    d.rec = figures(rec);
    d.fin = figures(fin);
    d.rec_s = seconds(released - pressed);
    d.fin_s = seconds(fin.back().at - released);
    d.busy = busy_percent(m0, cpu_times());
    d.load_after = loadavg();
    {
      const std::string text = read_text(log);
      const std::string tail = log_from < text.size() ? text.substr(log_from) : std::string();
      for (const char* key : {"recognized", "no speech heard", "dictation failed"}) {
        const auto at = tail.find(key);
        if (at == std::string::npos) continue;
        const auto start = tail.rfind('\n', at);
        const auto end = tail.find('\n', at);
        d.outcome = tail.substr(start == std::string::npos ? 0 : start + 1,
                                end == std::string::npos ? std::string::npos : end - start - 1);
        break;
      }
    }
    std::printf("\n%s %d: idle %.1f s, recording %.1f s, final call %.1f s; machine %.0f %% busy, load %s -> %s\n",
                round == 0 ? "warm-up dictation" : "dictation", round, idle_s, d.rec_s, d.fin_s, d.busy,
                d.load_before.c_str(), d.load_after.c_str());
    if (!ended) std::printf("  the program logged no outcome within 600 s\n");
    std::printf("  %s\n", d.outcome.c_str());
    print_phases(d);
    std::fflush(stdout);
    if (round > 0) all.push_back(std::move(d));
    // Let the notice and the overlay's exit end before the next idle phase.
    std::this_thread::sleep_for(3s);
  }

  // Means over the counted dictations of the web processes and of the
  // program's main thread, per phase.
  auto mean_of = [&](Figures Dictation::*phase, const std::string& row) {
    double sum = 0;
    for (const auto& d : all) {
      auto it = (d.*phase).find(row);
      if (it != (d.*phase).end()) sum += it->second.mean;
    }
    return all.empty() ? 0.0 : sum / static_cast<double>(all.size());
  };
  std::printf("\nover %zu dictations, %% of one processor:   idle    rec    fin   (targets: web rec <= 10, fin <= 3)\n",
              all.size());
  const std::pair<std::string, std::string> summary[] = {
      {kWebTotal, kWebTotal}, {"  thread main", "program's main thread (GTK)"}, {kProgramTotal, kProgramTotal}};
  for (const auto& [row, title] : summary)
    std::printf("  %-38s %6.1f %6.1f %6.1f\n", title.c_str(), mean_of(&Dictation::idle, row),
                mean_of(&Dictation::rec, row), mean_of(&Dictation::fin, row));
  std::printf("load at the end %s\n", loadavg().c_str());
  std::fflush(nullptr);

  stop(fenro);
  stop(window);
  stop(bus);
  xvfb.stop();
  fs::remove_all(dir, ec);
  _exit(0);
}
