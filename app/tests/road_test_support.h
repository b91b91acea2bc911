// Doubles for the controller-side tests: a user interface that records every
// call, a speech engine that answers from a script, a microphone fed by the
// test, and log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation/controller.h"
#include "app/dictation/controller_ui.h"
#include "fenro-audio/capture.h"
#include "fenro-core/log.h"

namespace fenro::road {

using namespace std::chrono_literals;

// Every ControllerUi call, with the overlay generation seen at each post.
class RecordingUi : public ControllerUi {
 public:
  struct Post {
    OverlayState state;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point at;
  };

  explicit RecordingUi(OverlayGeneration generation = nullptr) : generation_(std::move(generation)) {}
  void watch(OverlayGeneration generation) { generation_ = std::move(generation); }

  void set_status(const ModelStatus&) override {}
  void show_overlay(const OverlayState& state) override {
    std::lock_guard lock(mu_);
    posts_.push_back({state, generation_ ? generation_->load() : 0, std::chrono::steady_clock::now()});
    cv_.notify_all();
  }
  void set_last_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    last_texts_.push_back(text);
  }
  void record_speed(double seconds) override {
    std::lock_guard lock(mu_);
    speeds_.push_back(seconds);
  }
  bool tray_shown() const override { return tray.load(); }
  std::atomic<bool> tray{true};  // the desktop shows the tray icon

  std::vector<Post> posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<OverlayState> states() const {
    std::vector<OverlayState> out;
    for (auto& p : posts()) out.push_back(p.state);
    return out;
  }
  std::optional<OverlayState> last() const {
    std::lock_guard lock(mu_);
    if (posts_.empty()) return std::nullopt;
    return posts_.back().state;
  }
  std::vector<std::string> last_texts() const {
    std::lock_guard lock(mu_);
    return last_texts_;
  }
  std::vector<double> speeds() const {
    std::lock_guard lock(mu_);
    return speeds_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    posts_.clear();
  }
  // Waits until a post satisfies the predicate.
  bool wait_for(const std::function<bool(const OverlayState&)>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& p : posts_)
        if (pred(p.state)) return true;
      return false;
    });
  }

 private:
  OverlayGeneration generation_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Post> posts_;
  std::vector<std::string> last_texts_;
  std::vector<double> speeds_;
};

inline bool is_hidden(const OverlayState& s) { return std::holds_alternative<OverlayState::Hidden>(s.value); }
inline const OverlayState::Message* as_message(const OverlayState& s) {
  return std::get_if<OverlayState::Message>(&s.value);
}
inline const OverlayState::Recording* as_recording(const OverlayState& s) {
  return std::get_if<OverlayState::Recording>(&s.value);
}
inline const OverlayState::Finishing* as_finishing(const OverlayState& s) {
  return std::get_if<OverlayState::Finishing>(&s.value);
}

// A microphone whose chunks the test sends.
struct FakeMic {
  audio::ChunkSender sender;
  audio::Flag alive = std::make_shared<std::atomic<bool>>(true);

  audio::Capture open(std::string label = "Test Mic") {
    auto [tx, rx] = make_channel<std::vector<float>>();
    sender = std::move(tx);
    alive = std::make_shared<std::atomic<bool>>(true);
    return audio::Capture(std::move(rx), nullptr, std::move(label), alive,
                          std::make_shared<std::atomic<bool>>(false), 16000);
  }
  void send(std::vector<float> samples) { sender.send(std::move(samples)); }
};

// Voiced audio (a 220 Hz tone) or a quiet room, 16 kHz.
inline std::vector<float> tone(double seconds, float amplitude = 0.3f) {
  std::vector<float> out(static_cast<std::size_t>(std::lround(seconds * 16000)));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * std::sin(6.2831853f * 220.0f * static_cast<float>(i) / 16000.0f);
  return out;
}
inline std::vector<float> quiet(double seconds, float amplitude = 0.0f) {
  std::vector<float> out(static_cast<std::size_t>(std::lround(seconds * 16000)));
  std::uint32_t state = 7;
  for (auto& s : out) {
    state = state * 1664525u + 1013904223u;
    s = amplitude * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
  }
  return out;
}

// Log capture for one test at a time.
struct LogCapture {
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void sink(log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mu());
    lines().push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
  }
  LogCapture() {
    {
      std::lock_guard lock(mu());
      lines().clear();
    }
    log::set_sink(sink);
  }
  ~LogCapture() { log::set_sink(nullptr); }
  std::vector<std::string> get() const {
    std::lock_guard lock(mu());
    return lines();
  }
  bool has(std::string_view needle) const {
    for (auto& l : get())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& l : get())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace fenro::road
