// Collects the log lines of a test process as "LEVEL target: message".
// Install once per test; each CTest case runs in a process of its own.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fenro-core/log.h"

namespace fenro::testing {

class LogCapture {
 public:
  LogCapture() {
    clear();
    log::set_sink(&sink);
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string> lines() {
    std::lock_guard lock(mu());
    return store();
  }
  static bool has(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  static void clear() {
    std::lock_guard lock(mu());
    store().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
  static void sink(log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mu());
    store().push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
  }
};

}  // namespace fenro::testing
