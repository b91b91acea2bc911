// Helpers shared by the audio tests: a log sink that keeps records, temporary
// folders, child processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenro-core/log.h"

namespace fenro::audio::test {

struct LogRecord {
  fenro::log::Level level;
  std::string target;
  std::string message;
};

inline std::mutex& log_mu() {
  static std::mutex m;
  return m;
}
inline std::vector<LogRecord>& log_records() {
  static std::vector<LogRecord> v;
  return v;
}
inline void keep_record(fenro::log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(log_mu());
  log_records().push_back({level, std::string(target), std::string(message)});
}

// Installs the keeping sink and empties what it kept.
inline void capture_logs() {
  fenro::log::set_sink(keep_record);
  std::lock_guard lock(log_mu());
  log_records().clear();
}
inline std::vector<LogRecord> logs() {
  std::lock_guard lock(log_mu());
  return log_records();
}
inline int count_logs(fenro::log::Level level, const std::string& message) {
  int n = 0;
  for (const auto& r : logs())
    if (r.level == level && r.message == message && r.target == "fenro_audio") ++n;
  return n;
}
inline int count_prefix(fenro::log::Level level, const std::string& prefix) {
  int n = 0;
  for (const auto& r : logs())
    if (r.level == level && r.message.rfind(prefix, 0) == 0) ++n;
  return n;
}

inline std::filesystem::path temp_dir(const std::string& tag) {
  std::string templ = (std::filesystem::temp_directory_path() / ("fenro-audio-" + tag + "-XXXXXX")).string();
  char* made = mkdtemp(templ.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return made;
}

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

inline void write_bytes(const std::filesystem::path& p, const std::vector<unsigned char>& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::vector<float> sine(double freq, double rate, std::size_t n, double amp = 0.5, std::size_t channels = 1) {
  std::vector<float> v(n * channels);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      v[i * channels + c] = static_cast<float>(amp * std::sin(2 * M_PI * freq * static_cast<double>(i) / rate));
  return v;
}

inline double rms(const float* p, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(p[i]) * p[i];
  return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

// Amplitude of the component at `freq` (a single-bin DFT over whole periods).
inline double tone_amplitude(const float* p, std::size_t n, double freq, double rate) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double ph = 2 * M_PI * freq * static_cast<double>(i) / rate;
    re += p[i] * std::cos(ph);
    im += p[i] * std::sin(ph);
  }
  return 2 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

}  // namespace fenro::audio::test
