// app/store: the user's files (settings.json, speed.json, the folders, the
// log) and the JSON helpers they share. Used by start-up, the main thread's
// commands, the finisher (speed) and the model loader (folders).
//
// The log file: one process-wide writer behind the logging front end.
//
// Start-up installs the writer in a holding state (lines are kept in memory),
// and opens the file once the program knows whether it is the running
// instance: only the instance rotates a large log, so a second start (every
// `--toggle`) never moves the live log of the running one away.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fenro-core/log.h"

namespace fenro::logfile {

inline constexpr std::uint64_t kRotateAtBytes = 4194305;  // larger than 4 MiB

// Installs the writer as the logging sink; lines are held until open().
// Call once, before the first log line.
void install();

// Opens fenro.log in `dir` for appending (creating the folder with its parents
// and the file with mode 0666, less the umask), after moving a fenro.log of
// kRotateAtBytes or more to fenro.old.log when `rotate` is set. The held lines
// are then written. When the file cannot be opened, logging is off for good
// and the error text is returned, for the caller to say where it can be
// seen; the folder's creation and the rotation fail silently.
std::optional<std::string> open(const std::string& dir, bool rotate);

// Formats one line: "<secs>.<ms> LEVEL target: message\n".
std::string format_line(double unix_seconds, log::Level level, std::string_view target, std::string_view message);

// Takes the writer's lock and releases it.
void flush();

}  // namespace fenro::logfile
