// Key release to text arrival, over the whole road of a dictation (see
// app/tests/road_e2e_rig.h): 20 dictations of a spoken WAV on a private X
// server, the dictation key released through XTEST, the text pasted into a
// test window, with the scripted engine library answering at once.
//
// Per dictation it splits the time from the release to the paste arriving
// in the window into:
//   key     release -> the controller handled Stop (key reader, activation
//           state machine, hotkey bridge, controller queue)
//   tail    Stop -> hand-over to the finisher: the session's tail after the
//           release, a wait the recognition rules prescribe (plus at most
//           one 15 ms controller turn)
//   finish  hand-over -> text in the window: final recognition, outcome,
//           clipboard, the Ctrl+V keys (8 ms between two strokes is
//           prescribed) and the window's paste request; split into
//           recognise (hand-over -> insert_text called) and insert
// The figure of merit ("latency") is key + finish - 8 ms.
//
// Run: build/bench/fenro_bench_road (needs Xvfb, espeak-ng).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/tests/road_e2e_rig.h"

namespace {

using namespace std::chrono_literals;
using fenro::road::RoadRig;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

RoadRig* rig() {
  static RoadRig* r = [] {
    auto* made = new RoadRig;  // lives to the process's end with the key reader
    if (!made->start(FENRO_X11_TEST_CLIENT)) std::fprintf(stderr, "rig: %s\n", made->error.c_str());
    return made;
  }();
  return r;
}

void BM_KeyReleaseToText(benchmark::State& state) {
  RoadRig* r = rig();
  if (!r->error.empty()) {
    state.SkipWithError(r->error.c_str());
    return;
  }
  std::vector<double> total, key, tail, finish, recognise, insert, latency;
  for (auto _ : state) {
    std::size_t before = r->pasted().size();
    r->key(RoadRig::kF9, true);
    std::this_thread::sleep_for(r->wav_hold());
    auto stops_before = r->stopped->load();
    Clock::time_point released = Clock::now();
    r->key(RoadRig::kF9, false);
    bool arrived = RoadRig::wait_until([&] { return r->pasted().size() > before; }, 10s, 200us);
    Clock::time_point text = Clock::now();
    if (!arrived || r->stopped->load() == stops_before) {
      state.SkipWithError("no text arrived");
      break;
    }
    Clock::time_point stopped{Clock::duration(r->stopped->load())};
    Clock::time_point handed{Clock::duration(r->handed_over->load())};
    Clock::time_point inserting{Clock::duration(r->insert_called->load())};
    total.push_back(ms(text - released));
    key.push_back(ms(stopped - released));
    tail.push_back(ms(handed - stopped));
    finish.push_back(ms(text - handed));
    recognise.push_back(ms(inserting - handed));
    insert.push_back(ms(text - inserting));
    latency.push_back(key.back() + finish.back() - 8.0);
    state.SetIterationTime((text - released).count() / 1e9);
    // Let the paste's clipboard restore (350 ms) and the overlay settle.
    std::this_thread::sleep_for(600ms);
  }
  state.counters["total_median_ms"] = median(total);
  state.counters["key_median_ms"] = median(key);
  state.counters["tail_median_ms"] = median(tail);
  state.counters["finish_median_ms"] = median(finish);
  state.counters["recognise_median_ms"] = median(recognise);
  state.counters["insert_median_ms"] = median(insert);
  state.counters["latency_median_ms"] = median(latency);
  if (!latency.empty()) {
    state.counters["latency_max_ms"] = *std::max_element(latency.begin(), latency.end());
    state.counters["latency_min_ms"] = *std::min_element(latency.begin(), latency.end());
  }
}
BENCHMARK(BM_KeyReleaseToText)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (auto* r = rig()) r->stop_children();
  std::fflush(nullptr);
  // The controller's and the key reader's threads are detached.
  _exit(0);
}
