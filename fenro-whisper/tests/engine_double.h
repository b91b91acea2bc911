// A scripted stand-in for the speech-engine library: the same C interface
// (engine_api.h and the whisper_* functions the binding uses), built as its
// own shared library, whose answers the tests set through the double_*
// functions below. It reaches what this machine cannot produce: graphics
// devices, failed probes and loads, engine errors, detector failures.
#pragma once

#include <cstdint>

#include "fenro-whisper/engine_api.h"

extern "C" {

// Back to the defaults: one Cpu device, a matching record size, every call
// succeeding with no segments.
void double_reset(void);

void double_add_device(int type, const char* name, const char* description, const char* backend,
                       std::uint64_t free_bytes, std::uint64_t total_bytes, bool probe_ok);
void double_set_params_size(int size);
void double_set_load_backends(bool ok, const char* error);
const char* double_backend_folder(void);  // the folder of the last fenro_load_backends
int double_load_backends_calls(void);
void double_set_cpu_features(const char* features);

// fenro_init: whether loads on the graphics device / the processor succeed,
// and the error text of a failure (may be null).
void double_set_init(bool gpu_ok, bool cpu_ok, const char* error);
int double_init_calls(void);
int double_last_init_use_gpu(void);
int double_last_init_flash_attn(void);
int double_last_init_device(void);
std::uint64_t double_last_init_bytes(void);  // bytes pulled through the reader
int double_probe_calls(void);
int double_last_probe_index(void);

// fenro_full: status and error text; the segments and language of a run.
void double_set_full(int status, const char* error);
void double_add_segment(const char* text, std::int64_t t0, std::int64_t t1, float no_speech_prob, float logprob);
void double_set_language(int id);  // -1: none detected
void double_set_progress(const int* percents, int count);
int double_full_calls(void);
int double_max_concurrent_full(void);
// The last record, with its texts copied (null_language / null_prompt tell
// whether the pointers were null).
fenro_decode_params double_last_params(void);
const char* double_last_language(void);
const char* double_last_prompt(void);
bool double_last_prompt_null(void);
int double_last_sample_count(void);
// While held, fenro_full waits inside the library until released (or stopped).
void double_hold_full(bool hold);
int double_full_running(void);
int double_stopped_calls(void);  // calls that ended because stop said so

// fenro_vad_init / fenro_vad_probs.
void double_set_vad_init(bool ok, const char* error);
void double_set_vad(int result, float value, const char* error);
int double_vad_calls(void);
int double_vad_init_calls(void);
int double_last_vad_count(void);
int double_last_vad_out_len(void);

int double_frees(void);
int double_vad_frees(void);

// Sends a message through the installed log callback / fires the abort hook.
void double_emit_log(int level, const char* text);
void double_fire_abort(const char* message);
bool double_has_log_callback(void);
}
