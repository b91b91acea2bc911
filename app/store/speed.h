// app/store: the user's files (settings.json, speed.json, the folders, the
// log) and the JSON helpers they share. Used by start-up, the main thread's
// commands, the finisher (speed) and the model loader (folders).
//
// How long recognition takes here, on the graphics card and on the processor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenro {

struct Speed {
  std::optional<double> gpu;
  std::optional<double> cpu;
  bool operator==(const Speed&) const = default;
};

struct SpeedParse {
  std::optional<Speed> speed;
  std::string error;
};

// Reads speed.json's text (object or two-element array, numbers or null).
SpeedParse load_speed(std::string_view text);

// speed.json in the Fenro folder under the user configuration folder.
std::string speed_path();

// Reads speed.json at start-up: both values absent on any failure, silently.
Speed read_speed_file();

// {"gpu":…,"cpu":…}: shortest round-trip numbers, null for absent or not finite.
std::string speed_to_json(const Speed& speed);

// Folds a new time into a slot: half-and-half with the stored value.
void fold_speed(std::optional<double>& slot, double seconds);

// Writes speed.json in place (no temporary file, no folder creation); errors
// are ignored.
void write_speed_file(const Speed& speed);

}  // namespace fenro
