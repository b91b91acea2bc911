// A stop function for the engine's calls, shared by the engine tests on the
// processor and on the graphics device.
#pragma once

#include <atomic>

namespace fenro::testing {

// Counts how often the engine asks whether to stop, and says stop from its
// `stop_at`-th question on (never when 0).
struct StopCounter {
  std::atomic<int> asked{0};
  int stop_at = 0;
  static bool ask(void* user_data) {
    auto* c = static_cast<StopCounter*>(user_data);
    const int n = ++c->asked;
    return c->stop_at > 0 && n >= c->stop_at;
  }
};

}  // namespace fenro::testing
