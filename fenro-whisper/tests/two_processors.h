// For the tests that run the real engine on a tiny generated model.
#pragma once

#include <sched.h>

namespace fenro::testing {

// Keeps the calling process on two of its processors at most: a tiny model's
// graphs are so small that more threads only wait on each other, badly so on
// a busy machine.
inline void keep_to_two_processors() {
  cpu_set_t all, two;
  CPU_ZERO(&two);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &two);
      ++n;
    }
  }
  ::sched_setaffinity(0, sizeof two, &two);
}

}  // namespace fenro::testing
