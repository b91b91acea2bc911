#include "app/window/mic_test.h"

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "app/store/json_util.h"
#include "fenro-audio/capture.h"
#include "fenro-core/log.h"

namespace fenro {

namespace {

constexpr auto kCycle = std::chrono::milliseconds(50);
constexpr long kTestSeconds = 4;

}  // namespace

float cycle_peak(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float s : samples) {
    if (std::isnan(s)) continue;
    const float a = std::fabs(s);
    if (a > peak) peak = a;
  }
  return peak;
}

void microphone_test(const MicEventSink& emit, const std::optional<std::string>& name) {
  auto send = [&](std::string_view event, std::string json) {
    if (emit) emit(event, std::move(json));
  };
  auto opened = audio::open_microphone(name);
  if (!opened) {
    log::warn("fenro", "microphone test: {}", opened.error().text());
    MicTestResult result;
    result.device = name.value_or(std::string{});
    result.error = opened.error().text();
    send("mic-test", mic_test_result_to_json(result));
    return;
  }
  std::optional<audio::Capture> capture(std::move(opened.value()));
  const auto start = std::chrono::steady_clock::now();
  float highest = 0.0f;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now > start && std::chrono::duration_cast<std::chrono::seconds>(now - start).count() >= kTestSeconds) break;
    // sleep_for on steady_clock resumes after a signal for the rest of the time.
    std::this_thread::sleep_for(kCycle);
    const float peak = cycle_peak(audio::drain_chunks(*capture));
    if (peak > highest) highest = peak;
    send("mic-level", json::number(peak));
  }
  MicTestResult result;
  result.device = capture->label();
  result.peak = highest;
  log::info("fenro", "microphone test: {}, peak {:.3f}", result.device, highest);
  capture.reset();  // the microphone is closed before the page hears the outcome
  send("mic-test", mic_test_result_to_json(result));
}

bool start_microphone_test(const std::shared_ptr<UiContext>& ctx, std::optional<std::string> name) {
  std::shared_ptr<UiShell> shell = ctx->shell;
  MicEventSink sink = [shell](std::string_view event, std::string json) {
    if (shell) shell->emit_to(kSettingsWindowLabel, event, std::move(json));
  };
  try {
    std::thread([sink = std::move(sink), name = std::move(name)] {
      try {
        microphone_test(sink, name);
      } catch (const std::exception& ex) {
        // A failure inside the audio layer must not end the program, and the
        // page waits for an outcome before it enables its Test button again.
        log::error("fenro", "microphone test: {}", ex.what());
        MicTestResult result;
        result.device = name.value_or(std::string{});
        result.error = ex.what();
        sink("mic-test", mic_test_result_to_json(result));
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace fenro
