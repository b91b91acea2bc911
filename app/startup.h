// The program's start-up, from the process arguments to the running shell.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/store/settings.h"

namespace fenro {

inline constexpr const char* kVersion = "1.0.3";

struct Options {
  bool toggle = false;        // some argument is exactly "--toggle"
  bool start_hidden = false;  // "--toggle" or "--background"
};

// Whole-argument matches only; every argument is examined, the program's own
// path included; anything else is ignored.
Options parse_options(const std::vector<std::string>& args);

// SIGTERM, SIGINT and SIGHUP end the program through `quit` (its usual quit
// path), run on the main thread's GLib main loop once that loop turns; every
// key the program holds down through XTEST is released first, and no key is
// pressed after. Call on the main thread, before the loop runs; once per
// process.
void end_on_signals(std::function<void()> quit);

// The end of the running instance once its main loop has ended, whatever
// ended it: the keys held down through XTEST are released, a typing under
// way stops at its next character and leaves the rest of its text on the
// clipboard (waited for within a bound), what the program holds on the
// clipboard is handed to the desktop's clipboard manager (within a bound), the log is flushed, and the process ends with `code` without
// running static destructors under the threads that may still run. Main
// thread.
[[noreturn]] void end_process(int code);

struct AppState;

// What start-up hands the window shell's setup hook.
struct StartedState {
  std::shared_ptr<AppState> state;
  Settings settings;       // as loaded
  bool first_run = false;  // nothing stood at settings.json
};

// The running instance's start before the window shell: the settings read
// (the defaults written on a first run), the autostart entry brought in
// line with them (not while defaults stand in for a file that could not be
// read), the speed record, and the shared state built from them.
StartedState prepare_state();

// The program's main(). Returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace fenro
