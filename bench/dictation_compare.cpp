// Key release to result of whole dictations on the processor, against
// whisper.cpp's own command-line tool on the same WAV, model and thread
// count, run interleaved in the same process so that both see the same load:
// odd rounds run the dictation first, even rounds the tool.
//
// The dictation side is the real road (app/tests/road_e2e_rig.h): a private
// X server, the dictation key through XTEST, the controller, the recognition
// session and the finisher, the WAV fed in real time while the key is held,
// the real engine library with a generated model of full size, text pasted
// into a test window. Its figure (fenro_s) is key release -> the finisher's
// outcome (the overlay leaving "finishing"). The tool's figure is its own
// total time without the model's loading.
//
// The generated model's random decoder fails the log-probability check, so
// the dictation's decoding falls back to higher temperatures, as its
// settings allow (steps of 0.2, at most three). The tool therefore runs
// twice: cli_s with the same temperature step (-tpi 0.2; it may fall back up
// to 1.0, more than the dictation) and cli0_s without fallbacks (-tpi 0).
// `ratio` is fenro_s / cli_s, the whole dictation against the tool doing the
// same decoding. Two more figures show where a dictation's time goes:
// direct_s is the dictation's last engine call made once more straight on
// the engine, with the road idle (the same options, audio the engine has to
// encode again), and nofall_s the same without fallbacks; `call` is
// nofall_s / cli0_s, one engine call against the tool's run.
//
// Each row also gives the engine calls started while the key was held and
// after its release, and below it each call of the dictation: its start and
// end in seconds against the release, the audio it was given, and whether
// it was stopped. On a shared virtual machine the hypervisor's steal is a
// large source of noise, so each side's figure comes with the share of the
// machine's processor time stolen while it ran (steal_f, steal_t, in
// percent).
//
// Run through bench/dictation_compare.sh (it makes the model, the WAVs and
// the tool). Environment:
//   FENRO_BENCH_MODEL   the model file
//   FENRO_BENCH_CLI     whisper-cli
//   FENRO_BENCH_WAVS    "name=path name=path ..." (16 kHz mono WAVs)
//   FENRO_BENCH_ROUNDS  rounds over all WAVs (default 2)
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "app/tests/road_e2e_rig.h"
#include "fenro-whisper/lib.h"

namespace {

using namespace std::chrono_literals;
using fenro::road::RoadRig;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The engine as the controller gets it, counting the recognition calls that
// start, so that the calls after the release can be shown.
class CountingEngine : public fenro::SpeechEngine {
 public:
  explicit CountingEngine(std::shared_ptr<fenro::SpeechEngine> inner) : inner_(std::move(inner)) {}
  fenro::TranscribeResult transcribe(std::span<const float> samples, const fenro::DecodeOptions& options,
                                     fenro::ProgressReceiver progress, std::stop_token stop) override {
    ++calls;
    const auto start = Clock::now();
    auto result = inner_->transcribe(samples, options, std::move(progress), stop);
    std::lock_guard lock(mu);
    log.push_back({start, Clock::now(), static_cast<double>(samples.size()) / 16000.0, stop.stop_requested()});
    last_samples.assign(samples.begin(), samples.end());
    last_options = options;
    return result;
  }
  // The last call once more, straight on the engine with the road idle:
  // the same options, the audio moved by a step of 2^-20 on its first
  // sample so that the engine encodes it again instead of reusing the last
  // encoding.
  // Seconds, negative when there was no call. `fallbacks` false: without
  // the decoder's temperature fallbacks.
  double direct_last(bool fallbacks) {
    std::vector<float> samples;
    fenro::DecodeOptions options;
    {
      std::lock_guard lock(mu);
      if (last_samples.empty()) return -1.0;
      samples = last_samples;
      options = last_options;
    }
    // Each direct call moves it by another step: the one before is the
    // engine's last audio too.
    samples[0] += (fallbacks ? 1.0f : 2.0f) * 0x1p-20f;
    if (!fallbacks) options.fallback_count = 0;
    const auto start = Clock::now();
    (void)inner_->transcribe(samples, options, {}, {});
    return seconds(Clock::now() - start);
  }
  std::optional<std::vector<fenro::SpeechSegment>> speech_probabilities(std::span<const float> samples) override {
    return inner_->speech_probabilities(samples);
  }
  std::atomic<int> calls{0};
  struct Call {
    Clock::time_point start, end;
    double audio;
    bool stopped;
  };
  std::mutex mu;
  std::vector<Call> log;
  std::vector<float> last_samples;
  fenro::DecodeOptions last_options;

 private:
  std::shared_ptr<fenro::SpeechEngine> inner_;
};

struct Dictation {
  double seconds = -1.0;    // release -> outcome; negative when none came
  int calls_while_held = 0;  // engine calls started while the key was held
  int calls_after = 0;       // engine calls started after the release
  std::string timeline;      // each call: start..end against the release, audio length
};

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The machine's processor time so far, all of it and the part the
// hypervisor stole (the first eight fields of /proc/stat's "cpu" line; the
// guest fields after them are already counted in user and nice).
struct CpuTimes {
  unsigned long long total = 0, steal = 0;
};

CpuTimes cpu_times() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  CpuTimes t;
  unsigned long long v = 0;
  for (int i = 0; i < 8 && in >> v; ++i) {
    t.total += v;
    if (i == 7) t.steal = v;
  }
  return t;
}

double steal_percent(const CpuTimes& from, const CpuTimes& to) {
  const auto total = to.total - from.total;
  return total ? 100.0 * static_cast<double>(to.steal - from.steal) / static_cast<double>(total) : 0.0;
}

double wav_seconds(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<double>(in.tellg());
  return (size - 44.0) / (16000.0 * 2.0);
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

// One dictation of the WAV: the key held while it plays (and 0.4 s more),
// then released.
Dictation dictate(RoadRig& rig, CountingEngine& engine, const std::string& wav, double length) {
  setenv("FENRO_TEST_AUDIO", wav.c_str(), 1);
  // Only this dictation's posts are kept and looked at, and not often:
  // copying a whole run's posts every few milliseconds took a good part of a
  // processor from the engine's threads, which wait for each other at every
  // step. The outcome's time is the post's own, so the polling step does not
  // change the figure.
  rig.ui->clear();
  const std::size_t posts_before = 0;
  const int calls_before = engine.calls.load();
  {
    std::lock_guard lock(engine.mu);
    engine.log.clear();
  }
  rig.key(RoadRig::kF9, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(length * 1000) + 400));
  const Clock::time_point released = Clock::now();
  const int calls_at_release = engine.calls.load();
  rig.key(RoadRig::kF9, false);
  // The outcome is the first state after "finishing" that is not "finishing".
  std::optional<Clock::time_point> outcome;
  RoadRig::wait_until(
      [&] {
        auto posts = rig.ui->posts();
        bool finishing = false;
        for (std::size_t i = posts_before; i < posts.size(); ++i) {
          if (fenro::road::as_finishing(posts[i].state)) {
            finishing = true;
          } else if (finishing) {
            outcome = posts[i].at;
            return true;
          }
        }
        return false;
      },
      600s, 50ms);
  Dictation d;
  d.calls_while_held = calls_at_release - calls_before;
  d.calls_after = engine.calls.load() - calls_at_release;
  if (outcome) d.seconds = seconds(*outcome - released);
  {
    std::lock_guard lock(engine.mu);
    char buf[96];
    for (const auto& c : engine.log) {
      std::snprintf(buf, sizeof buf, " [%+.1f..%+.1f %.1fs%s]", seconds(c.start - released), seconds(c.end - released),
                    c.audio, c.stopped ? " stopped" : "");
      d.timeline += buf;
    }
  }
  // Let the paste and the overlay settle before the next run.
  std::this_thread::sleep_for(1s);
  return d;
}

}  // namespace

int main() {
  const char* model = std::getenv("FENRO_BENCH_MODEL");
  const char* cli = std::getenv("FENRO_BENCH_CLI");
  const char* wavs_env = std::getenv("FENRO_BENCH_WAVS");
  if (!model || !cli || !wavs_env) {
    std::fprintf(stderr, "set FENRO_BENCH_MODEL, FENRO_BENCH_CLI and FENRO_BENCH_WAVS (see bench/dictation_compare.sh)\n");
    return 2;
  }
  const int rounds = std::getenv("FENRO_BENCH_ROUNDS") ? std::atoi(std::getenv("FENRO_BENCH_ROUNDS")) : 2;
  std::vector<std::pair<std::string, std::string>> wavs;
  {
    std::istringstream in(wavs_env);
    for (std::string item; in >> item;) {
      const auto eq = item.find('=');
      if (eq != std::string::npos) wavs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
  }

  auto engine = fenro::whisper::create_engine(model, true);
  if (!engine) {
    std::fprintf(stderr, "the model did not load: %s\n", engine.error().c_str());
    return 1;
  }
  const int threads = (*engine)->threads();
  // One call first: its compute time seeds the call measure, as the model
  // loader's warm-up call does (the deadlines allow for it).
  const auto warm_start = Clock::now();
  {
    std::vector<float> second(16000, 0.0f);
    fenro::DecodeOptions options;
    options.language = "en";
    (void)(*engine)->transcribe(second, options, {}, {});
  }
  const double one_call = seconds(Clock::now() - warm_start);
  auto measure = std::make_shared<fenro::CallMeasure>(one_call);

  auto counting = std::make_shared<CountingEngine>(*engine);
  auto* rig = new RoadRig;  // lives to the process's end with the key reader
  rig->engine = counting;
  rig->call_measure = measure;
  if (!rig->start(FENRO_X11_TEST_CLIENT)) {
    std::fprintf(stderr, "rig: %s\n", rig->error.c_str());
    return 1;
  }

  std::printf("model %s, %d threads, one call %.2f s, load at start %s\n", model, threads, one_call,
              loadavg().c_str());
  std::printf("%-14s %5s %5s %8s %8s %8s %8s %8s %6s %6s %4s %5s %7s %7s  %s\n", "dictation", "audio", "round",
              "fenro_s", "cli_s", "direct_s", "nofall_s", "cli0_s", "ratio", "call", "held", "after", "steal_f",
              "steal_t", "load (1/5/15 min)");
  std::map<std::string, std::vector<double>> ratios, call_ratios;
  const float step = fenro::DecodeSettings{}.temperature_step;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [name, path] : wavs) {
      const double length = wav_seconds(path);
      Dictation fenro;
      double tool = -1.0, tool0 = -1.0, direct = -1.0, direct_nf = -1.0, steal_fenro = 0.0, steal_tool = 0.0;
      auto run_fenro = [&] {
        const CpuTimes from = cpu_times();
        fenro = dictate(*rig, *counting, path, length);
        direct = counting->direct_last(true);
        direct_nf = counting->direct_last(false);
        steal_fenro = steal_percent(from, cpu_times());
      };
      auto run_tool = [&] {
        const CpuTimes from = cpu_times();
        tool = run_cli(cli, model, path, threads, step);
        tool0 = run_cli(cli, model, path, threads, 0.0f);
        steal_tool = steal_percent(from, cpu_times());
      };
      if (round % 2) {
        run_fenro();
        run_tool();
      } else {
        run_tool();
        run_fenro();
      }
      const double ratio = fenro.seconds > 0 && tool > 0 ? fenro.seconds / tool : -1.0;
      const double call_ratio = direct_nf > 0 && tool0 > 0 ? direct_nf / tool0 : -1.0;
      if (ratio > 0) ratios[name].push_back(ratio);
      if (call_ratio > 0) call_ratios[name].push_back(call_ratio);
      std::printf("%-14s %5.1f %5d %8.2f %8.2f %8.2f %8.2f %8.2f %6.2f %6.2f %4d %5d %7.1f %7.1f  %s\n", name.c_str(),
                  length, round, fenro.seconds, tool, direct, direct_nf, tool0, ratio, call_ratio,
                  fenro.calls_while_held, fenro.calls_after, steal_fenro, steal_tool, loadavg().c_str());
      std::printf("  calls:%s\n", fenro.timeline.c_str());
      std::fflush(stdout);
    }
  }
  // The first heavy run after a pause (the dictation's call after the
  // recording, the tool's run after a dictation) tends to be the slower one
  // on a virtual machine, and which side runs first alternates by round; so
  // the mean over an even number of rounds is given beside the median.
  std::printf("per dictation:   median ratio   mean ratio   median call   mean call\n");
  for (const auto& [name, path] : wavs) {
    std::printf("%-20s %10.3f %12.3f %13.3f %11.3f\n", name.c_str(), median(ratios[name]), mean(ratios[name]),
                median(call_ratios[name]), mean(call_ratios[name]));
  }
  std::fflush(nullptr);
  rig->stop_children();
  // The controller's and the key reader's threads are detached.
  _exit(0);
}
