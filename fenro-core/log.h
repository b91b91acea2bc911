// Process-wide logging front end. Every module logs through these functions;
// the program installs one sink (the log file writer) before the first line.
// Records at TRACE never reach the sink, and DEBUG passes only for the
// program's own targets, so callers may log freely on hot paths.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace fenro::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// The writer's filter: ERROR, WARN and INFO for every target; DEBUG and TRACE
// only for targets whose first five bytes are "fenro".
bool log_enabled(Level level, std::string_view target);

// The sink receives one record at a time, from any thread. It must be
// thread-safe and must not log itself.
using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Installs the sink (or none). Safe to call at any time; meant to be called
// once at start-up.
void set_sink(Sink sink);

// Hands one record to the sink when TRACE is not its level.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (level == Level::Trace || !log_enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  at(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  at(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  at(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  at(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace fenro::log
