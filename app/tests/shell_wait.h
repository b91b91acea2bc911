// Waiting on the real shell's main loop, for the tests that run it.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/shell/shell.h"

namespace fenro::testing {

// Polls `ready` on the main loop every 50 ms, then runs `then`; gives up
// (a test failure and exit 97) after `seconds`.
inline void when(const shell::App& app, std::function<bool()> ready, std::function<void()> then, int seconds = 15) {
  struct Wait {
    shell::App app;
    std::function<bool()> ready;
    std::function<void()> then;
    int polls_left = 0;
  };
  auto* w = new Wait{app, std::move(ready), std::move(then), seconds * 20};
  g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto* w = static_cast<Wait*>(data);
    if (w->ready()) {
      w->then();
    } else if (--w->polls_left > 0) {
      return G_SOURCE_CONTINUE;
    } else {
      ADD_FAILURE() << "a state never came";
      w->app.exit(97);
    }
    delete w;
    return G_SOURCE_REMOVE;
  }, w);
}

}  // namespace fenro::testing
