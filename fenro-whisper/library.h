// The speech-engine library, opened at run time. Every function the program
// uses is looked up once, by name, into an EngineLibrary table.
//
// Lifetime: an opened library is never closed. Recognition calls abandoned at
// their deadline may still be running inside it when the program moves on or
// shuts down, so its code must stay mapped for the life of the process; the
// table is therefore handed out as a plain pointer that stays valid forever.
// Thread contract: the table is immutable once returned and safe to share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "fenro-whisper/engine_api.h"
#include "fenro-core/expected.h"

namespace fenro::whisper {

// whisper.cpp's log callback; the level is ggml's enum, passed as an int.
using EngineLogFn = void (*)(int level, const char* text, void* user_data);

// whisper.cpp's whisper_timings: milliseconds per run of each stage since the
// context's timings were last reset (0 for a stage that did not run).
// whisper_get_timings allocates it with new; it is freed with delete.
struct EngineTimings {
  float sample_ms;
  float encode_ms;
  float decode_ms;
  float batchd_ms;
  float prompt_ms;
};

struct EngineLibrary {
  std::string path;

  // Fenro's extension functions.
  int (*decode_params_size)();
  bool (*load_backends)(const char* folder);
  int (*device_count)();
  int (*device_type)(int index);
  const char* (*device_name)(int index);
  const char* (*device_description)(int index);
  const char* (*device_backend)(int index);
  bool (*device_memory)(int index, std::uint64_t* free_bytes, std::uint64_t* total_bytes);
  bool (*device_probe)(int index);
  const char* (*cpu_features)();
  void (*set_abort_hook)(void (*hook)(const char* message));
  whisper_context* (*init)(fenro_model_reader* reader, int use_gpu, int flash_attn, int device);
  whisper_vad_context* (*vad_init)(fenro_model_reader* reader, int threads);
  int (*full)(whisper_context* ctx, const fenro_decode_params* params, const float* samples, int n);
  int (*full_stoppable)(whisper_context* ctx, const fenro_decode_params* params, const float* samples, int n,
                        fenro_stop_fn stop, void* stop_user_data);
  float (*segment_logprob)(whisper_context* ctx, int segment);
  int (*vad_probs)(whisper_vad_context* ctx, const float* samples, int n, float* out, int out_len);
  const char* (*last_error)();

  // whisper.cpp's own functions.
  void (*free)(whisper_context* ctx);
  void (*vad_free)(whisper_vad_context* ctx);
  int (*lang_id)(const char* code);
  const char* (*lang_str)(int id);
  int (*full_n_segments)(whisper_context* ctx);
  const char* (*full_get_segment_text)(whisper_context* ctx, int segment);
  std::int64_t (*full_get_segment_t0)(whisper_context* ctx, int segment);
  std::int64_t (*full_get_segment_t1)(whisper_context* ctx, int segment);
  float (*full_get_segment_no_speech_prob)(whisper_context* ctx, int segment);
  int (*full_lang_id)(whisper_context* ctx);
  void (*reset_timings)(whisper_context* ctx);
  EngineTimings* (*get_timings)(whisper_context* ctx);
  void (*log_set)(EngineLogFn callback, void* user_data);
  const char* (*version)();
};

// Opens the library at path (each path once per process; a second call gives
// the same table). Errors: "the speech engine library cannot be loaded: {}"
// when the system cannot load it, "the speech engine library does not match
// this build" when a function is missing.
Expected<const EngineLibrary*> open_engine_library(const std::filesystem::path& path);

// The running executable's path, or empty when it cannot be determined.
std::filesystem::path executable_path();

// Where the program's engine library lives: lib/libwhisper.so.1 beside the
// executable's folder (<exe dir>/../lib). Empty when the executable's path is
// unknown.
std::filesystem::path default_library_path();

// The program's engine library (default_library_path), opened on first use.
Expected<const EngineLibrary*> engine_library();

// fenro_last_error as text, empty when the library has none.
std::string last_error(const EngineLibrary& lib);

}  // namespace fenro::whisper
