#include "fenro-whisper/logging.h"

#include <optional>
#include <string>

#include "fenro-core/log.h"
#include "fenro-whisper/text.h"

namespace fenro::whisper {

namespace {

struct LineBuffer {
  std::optional<log::Level> level;  // level of the message being assembled
  std::string pending;              // text not yet ended by a line break
  bool busy = false;
};

LineBuffer& buffer() {
  thread_local LineBuffer b;  // released when the thread ends
  return b;
}

log::Level program_level(int engine_level) {
  switch (engine_level) {
    case 1: return log::Level::Trace;
    case 2: return log::Level::Debug;
    case 3: return log::Level::Warn;
    case 4: return log::Level::Error;
    default: return log::Level::Debug;
  }
}

void write_line(log::Level level, std::string_view line) {
  line = trim_end(line);
  if (line.empty()) return;
  if (level == log::Level::Trace || !log::log_enabled(level, kEngineLogTarget)) return;
  log::write(level, kEngineLogTarget, line);
}

}  // namespace

void engine_log(int level, const char* text, void*) {
  if (!text) return;
  try {
    LineBuffer& b = buffer();
    if (b.busy) return;
    b.busy = true;
    struct Release {
      LineBuffer& b;
      ~Release() { b.busy = false; }
    } release{b};

    const std::string converted = lossy_utf8(text);
    if (level != 5) {
      std::string previous;
      previous.swap(b.pending);
      write_line(b.level.value_or(log::Level::Debug), previous);
      b.level = program_level(level);
    }
    b.pending += converted;
    std::size_t nl;
    while ((nl = b.pending.find('\n')) != std::string::npos) {
      const std::string line = b.pending.substr(0, nl + 1);
      b.pending.erase(0, nl + 1);
      write_line(b.level.value_or(log::Level::Debug), line);
    }
  } catch (...) {
    // Called from C; a failed allocation only loses a log line.
  }
}

void engine_abort(const char* text) {
  try {
    const std::string converted = lossy_utf8(text);
    log::error(kEngineLogTarget, "fatal: {}", trim_end(converted));
    // The log writer writes each line with one system call as it comes, so
    // the line is on disk before the library stops the process.
  } catch (...) {
  }
}

}  // namespace fenro::whisper
