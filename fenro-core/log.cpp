#include "fenro-core/log.h"

#include <atomic>

namespace fenro::log {

namespace {
std::atomic<Sink> g_sink{nullptr};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "DEBUG";
}

bool log_enabled(Level level, std::string_view target) {
  if (level == Level::Error || level == Level::Warn || level == Level::Info) return true;
  return target.size() >= 5 && target.substr(0, 5) == "fenro";
}

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Trace) return;
  if (Sink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

}  // namespace fenro::log
