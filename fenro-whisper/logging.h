// The speech engine's own log output and fatal-error report, relayed into the
// program's log under the target "whisper_cpp".
//
// Thread contract: both functions may be called by the engine from any
// thread at any time. Each thread assembles its lines in its own buffer, so
// lines of different threads never mix; no lock is taken besides the log
// writer's own.
#pragma once

namespace fenro::whisper {

inline constexpr const char* kEngineLogTarget = "whisper_cpp";

// The callback handed to whisper_log_set. Levels: 1 TRACE, 2 DEBUG, 3 WARN,
// 4 ERROR, 5 continues the message before, anything else DEBUG. Text is
// written line by line; a message without a final line break waits for the
// next message on the same thread. A call that re-enters on the same thread
// (a log write that made the engine log) is dropped.
void engine_log(int level, const char* text, void* user_data);

// The hook handed to fenro_set_abort_hook: writes "fatal: {text}" at ERROR.
void engine_abort(const char* text);

}  // namespace fenro::whisper
