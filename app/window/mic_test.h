// app/window: what the settings page, the tray and the overlay ask of the
// program (commands, snapshot, ShellUi, microphone test, setup hook). Runs on
// the GTK main thread, except ShellUi and the microphone test's own thread.
//
// The Sound page's microphone test: opens the microphone, reports the peak of
// every 50 ms cycle as "mic-level" for four seconds, closes it and reports a
// MicTestResult as "mic-test". One unnamed thread per test; nothing guards
// against two tests at once (each has its own capture).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window/snapshot.h"

namespace fenro {

// Where the test's events go (the settings window in the program).
using MicEventSink = std::function<void(std::string_view event, std::string json)>;

// The largest absolute sample; NaN samples are skipped; 0 for none.
float cycle_peak(const std::vector<float>& samples);

// The test's body; blocks for about four seconds after the microphone opened.
void microphone_test(const MicEventSink& emit, const std::optional<std::string>& name);

// Starts microphone_test on a new detached thread, its events going to the
// settings window. False when no thread could be started.
bool start_microphone_test(const std::shared_ptr<UiContext>& ctx, std::optional<std::string> name);

}  // namespace fenro
