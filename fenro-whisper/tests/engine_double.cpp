// The scripted engine library (see engine_double.h).
#include "fenro-whisper/tests/engine_double.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#define DOUBLE_API extern "C" __attribute__((visibility("default")))

struct whisper_context {
  int id;
};
struct whisper_vad_context {
  int id;
};

namespace {

struct Device {
  int type;
  std::string name, description, backend;
  std::uint64_t free_bytes, total_bytes;
  bool probe_ok;
};

struct Segment {
  std::string text;
  std::int64_t t0, t1;
  float no_speech_prob, logprob;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Device> devices;
  int params_size = static_cast<int>(sizeof(fenro_decode_params));
  bool load_ok = true;
  std::string load_error;
  bool load_error_null = true;
  std::string folder;
  int load_calls = 0;
  std::string features = "SSE3=1;SSE42=1;AVX=1;AVX2=1";
  bool features_null = false;
  bool init_gpu_ok = true, init_cpu_ok = true;
  std::string init_error;
  bool init_error_null = true;
  int init_calls = 0, last_use_gpu = -1, last_flash = -1, last_device = -1;
  std::uint64_t last_bytes = 0;
  int probe_calls = 0, last_probe = -1;
  int full_status = 0;
  std::string full_error;
  bool full_error_null = true;
  std::vector<Segment> segments;
  int language = -1;
  std::vector<int> progress;
  int full_calls = 0, running = 0, max_running = 0;
  fenro_decode_params last{};
  std::string last_language, last_prompt;
  bool last_prompt_null = true;
  int last_samples = 0;
  bool hold = false;
  int stopped_calls = 0;
  bool vad_init_ok = true;
  std::string vad_init_error;
  int vad_result = 0;
  float vad_value = 0.5f;
  std::string vad_error;
  bool vad_error_null = true;
  int vad_calls = 0, last_vad_count = 0, last_vad_out_len = 0, vad_init_calls = 0;
  int frees = 0, vad_frees = 0;
  void (*log_cb)(int, const char*, void*) = nullptr;
  void* log_data = nullptr;
  void (*abort_hook)(const char*) = nullptr;
};

State& st() {
  static State* s = new State();
  return *s;
}

thread_local std::string t_error;
thread_local bool t_error_set = false;

void set_error(const std::string& text, bool null) {
  t_error = text;
  t_error_set = !null;
}

const char* kLanguages[] = {"en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr"};

void reset_locked(State& s) {
  s.devices.clear();
  s.devices.push_back({0, "CPU", "Test processor", "CPU", 1ull << 33, 1ull << 34, false});
  s.params_size = static_cast<int>(sizeof(fenro_decode_params));
  s.load_ok = true;
  s.load_error.clear();
  s.load_error_null = true;
  s.folder.clear();
  s.features = "SSE3=1;SSE42=1;AVX=1;AVX2=1";
  s.features_null = false;
  s.init_gpu_ok = s.init_cpu_ok = true;
  s.init_error.clear();
  s.init_error_null = true;
  s.init_calls = 0;
  s.last_use_gpu = s.last_flash = s.last_device = -1;
  s.last_bytes = 0;
  s.probe_calls = 0;
  s.last_probe = -1;
  s.full_status = 0;
  s.full_error.clear();
  s.full_error_null = true;
  s.segments.clear();
  s.language = -1;
  s.progress.clear();
  s.full_calls = s.running = s.max_running = 0;
  s.last = fenro_decode_params{};
  s.last_language.clear();
  s.last_prompt.clear();
  s.last_prompt_null = true;
  s.last_samples = 0;
  s.hold = false;
  s.stopped_calls = 0;
  s.vad_init_ok = true;
  s.vad_init_error.clear();
  s.vad_result = 0;
  s.vad_value = 0.5f;
  s.vad_error.clear();
  s.vad_error_null = true;
  s.vad_calls = s.last_vad_count = s.last_vad_out_len = s.vad_init_calls = 0;
  s.frees = s.vad_frees = 0;
}

struct Init {
  Init() {
    std::lock_guard lock(st().mu);
    reset_locked(st());
  }
} g_init;

std::uint64_t drain(fenro_model_reader* reader) {
  std::uint64_t total = 0;
  char buf[4096];
  while (!reader->eof(reader->context)) {
    total += reader->read(reader->context, buf, sizeof buf);
  }
  return total;
}

}  // namespace

// ---- control ----------------------------------------------------------------

DOUBLE_API void double_reset(void) {
  std::lock_guard lock(st().mu);
  reset_locked(st());
}

DOUBLE_API void double_add_device(int type, const char* name, const char* description, const char* backend,
                                  std::uint64_t free_bytes, std::uint64_t total_bytes, bool probe_ok) {
  std::lock_guard lock(st().mu);
  st().devices.push_back({type, name ? name : "", description ? description : "", backend ? backend : "",
                          free_bytes, total_bytes, probe_ok});
}

DOUBLE_API void double_set_params_size(int size) {
  std::lock_guard lock(st().mu);
  st().params_size = size;
}

DOUBLE_API void double_set_load_backends(bool ok, const char* error) {
  std::lock_guard lock(st().mu);
  st().load_ok = ok;
  st().load_error_null = error == nullptr;
  st().load_error = error ? error : "";
}

DOUBLE_API const char* double_backend_folder(void) { return st().folder.c_str(); }
DOUBLE_API int double_load_backends_calls(void) {
  std::lock_guard lock(st().mu);
  return st().load_calls;
}

DOUBLE_API void double_set_cpu_features(const char* features) {
  std::lock_guard lock(st().mu);
  st().features_null = features == nullptr;
  st().features = features ? features : "";
}

DOUBLE_API void double_set_init(bool gpu_ok, bool cpu_ok, const char* error) {
  std::lock_guard lock(st().mu);
  st().init_gpu_ok = gpu_ok;
  st().init_cpu_ok = cpu_ok;
  st().init_error_null = error == nullptr;
  st().init_error = error ? error : "";
}

DOUBLE_API int double_init_calls(void) { return st().init_calls; }
DOUBLE_API int double_last_init_use_gpu(void) { return st().last_use_gpu; }
DOUBLE_API int double_last_init_flash_attn(void) { return st().last_flash; }
DOUBLE_API int double_last_init_device(void) { return st().last_device; }
DOUBLE_API std::uint64_t double_last_init_bytes(void) { return st().last_bytes; }
DOUBLE_API int double_probe_calls(void) { return st().probe_calls; }
DOUBLE_API int double_last_probe_index(void) { return st().last_probe; }

DOUBLE_API void double_set_full(int status, const char* error) {
  std::lock_guard lock(st().mu);
  st().full_status = status;
  st().full_error_null = error == nullptr;
  st().full_error = error ? error : "";
}

DOUBLE_API void double_add_segment(const char* text, std::int64_t t0, std::int64_t t1, float no_speech_prob,
                                   float logprob) {
  std::lock_guard lock(st().mu);
  st().segments.push_back({text ? text : "", t0, t1, no_speech_prob, logprob});
}

DOUBLE_API void double_set_language(int id) {
  std::lock_guard lock(st().mu);
  st().language = id;
}

DOUBLE_API void double_set_progress(const int* percents, int count) {
  std::lock_guard lock(st().mu);
  st().progress.assign(percents, percents + count);
}

DOUBLE_API int double_full_calls(void) {
  std::lock_guard lock(st().mu);
  return st().full_calls;
}
DOUBLE_API int double_max_concurrent_full(void) {
  std::lock_guard lock(st().mu);
  return st().max_running;
}
DOUBLE_API fenro_decode_params double_last_params(void) {
  std::lock_guard lock(st().mu);
  return st().last;
}
DOUBLE_API const char* double_last_language(void) { return st().last_language.c_str(); }
DOUBLE_API const char* double_last_prompt(void) { return st().last_prompt.c_str(); }
DOUBLE_API bool double_last_prompt_null(void) { return st().last_prompt_null; }
DOUBLE_API int double_last_sample_count(void) { return st().last_samples; }

DOUBLE_API void double_hold_full(bool hold) {
  std::lock_guard lock(st().mu);
  st().hold = hold;
  st().cv.notify_all();
}

DOUBLE_API int double_stopped_calls(void) {
  std::lock_guard lock(st().mu);
  return st().stopped_calls;
}

DOUBLE_API int double_full_running(void) {
  std::lock_guard lock(st().mu);
  return st().running;
}

DOUBLE_API void double_set_vad_init(bool ok, const char* error) {
  std::lock_guard lock(st().mu);
  st().vad_init_ok = ok;
  st().vad_init_error = error ? error : "";
}

DOUBLE_API void double_set_vad(int result, float value, const char* error) {
  std::lock_guard lock(st().mu);
  st().vad_result = result;
  st().vad_value = value;
  st().vad_error_null = error == nullptr;
  st().vad_error = error ? error : "";
}

DOUBLE_API int double_vad_calls(void) { return st().vad_calls; }
DOUBLE_API int double_vad_init_calls(void) { return st().vad_init_calls; }
DOUBLE_API int double_last_vad_count(void) { return st().last_vad_count; }
DOUBLE_API int double_last_vad_out_len(void) { return st().last_vad_out_len; }
DOUBLE_API int double_frees(void) {
  std::lock_guard lock(st().mu);
  return st().frees;
}
DOUBLE_API int double_vad_frees(void) {
  std::lock_guard lock(st().mu);
  return st().vad_frees;
}

DOUBLE_API void double_emit_log(int level, const char* text) {
  auto cb = st().log_cb;
  if (cb) cb(level, text, st().log_data);
}

DOUBLE_API void double_fire_abort(const char* message) {
  if (st().abort_hook) st().abort_hook(message);
}

DOUBLE_API bool double_has_log_callback(void) { return st().log_cb != nullptr; }

// ---- the engine's interface ----------------------------------------------------

DOUBLE_API int fenro_decode_params_size(void) { return st().params_size; }

DOUBLE_API bool fenro_load_backends(const char* folder) {
  std::lock_guard lock(st().mu);
  st().folder = folder ? folder : "";
  ++st().load_calls;
  if (!st().load_ok) set_error(st().load_error, st().load_error_null);
  return st().load_ok;
}

DOUBLE_API int fenro_device_count(void) { return static_cast<int>(st().devices.size()); }

DOUBLE_API int fenro_device_type(int index) {
  if (index < 0 || index >= fenro_device_count()) return -1;
  return st().devices[static_cast<std::size_t>(index)].type;
}

DOUBLE_API const char* fenro_device_name(int index) {
  if (index < 0 || index >= fenro_device_count()) return nullptr;
  return st().devices[static_cast<std::size_t>(index)].name.c_str();
}

DOUBLE_API const char* fenro_device_description(int index) {
  if (index < 0 || index >= fenro_device_count()) return nullptr;
  return st().devices[static_cast<std::size_t>(index)].description.c_str();
}

DOUBLE_API const char* fenro_device_backend(int index) {
  if (index < 0 || index >= fenro_device_count()) return nullptr;
  return st().devices[static_cast<std::size_t>(index)].backend.c_str();
}

DOUBLE_API bool fenro_device_memory(int index, std::uint64_t* free_bytes, std::uint64_t* total_bytes) {
  if (index < 0 || index >= fenro_device_count()) return false;
  *free_bytes = st().devices[static_cast<std::size_t>(index)].free_bytes;
  *total_bytes = st().devices[static_cast<std::size_t>(index)].total_bytes;
  return true;
}

DOUBLE_API bool fenro_device_probe(int index) {
  std::lock_guard lock(st().mu);
  ++st().probe_calls;
  st().last_probe = index;
  if (index < 0 || index >= static_cast<int>(st().devices.size())) return false;
  return st().devices[static_cast<std::size_t>(index)].probe_ok;
}

DOUBLE_API const char* fenro_cpu_features(void) { return st().features_null ? nullptr : st().features.c_str(); }

DOUBLE_API void fenro_set_abort_hook(void (*hook)(const char*)) { st().abort_hook = hook; }

DOUBLE_API whisper_context* fenro_init(fenro_model_reader* reader, int use_gpu, int flash_attn, int device) {
  const std::uint64_t bytes = drain(reader);
  reader->close(reader->context);
  std::lock_guard lock(st().mu);
  State& s = st();
  ++s.init_calls;
  s.last_use_gpu = use_gpu;
  s.last_flash = flash_attn;
  s.last_device = device;
  s.last_bytes = bytes;
  const bool ok = use_gpu ? s.init_gpu_ok : s.init_cpu_ok;
  if (!ok) {
    set_error(s.init_error, s.init_error_null);
    return nullptr;
  }
  return new whisper_context{s.init_calls};
}

DOUBLE_API whisper_vad_context* fenro_vad_init(fenro_model_reader* reader, int) {
  drain(reader);
  std::lock_guard lock(st().mu);
  ++st().vad_init_calls;
  if (!st().vad_init_ok) {
    set_error(st().vad_init_error, false);
    return nullptr;
  }
  return new whisper_vad_context{1};
}

DOUBLE_API int fenro_full_stoppable(whisper_context*, const fenro_decode_params* params, const float*,
                                    int n_samples, fenro_stop_fn stop, void* stop_user_data) {
  std::unique_lock lock(st().mu);
  State& s = st();
  ++s.full_calls;
  ++s.running;
  s.max_running = std::max(s.max_running, s.running);
  s.last = *params;
  s.last_language = params->language ? params->language : "";
  s.last_prompt_null = params->prompt == nullptr;
  s.last_prompt = params->prompt ? params->prompt : "";
  s.last_samples = n_samples;
  // Like the engine, a running call asks `stop` between its steps (here
  // every 5 ms while it is held).
  while (s.hold) {
    if (stop) {
      lock.unlock();
      const bool stopping = stop(stop_user_data);
      lock.lock();
      if (stopping) {
        --s.running;
        ++s.stopped_calls;
        set_error("the recognition was stopped", false);
        return FENRO_FULL_STOPPED;
      }
    }
    s.cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  const std::vector<int> progress = s.progress;
  const int status = s.full_status;
  lock.unlock();
  if (params->progress) {
    for (int p : progress) params->progress(nullptr, nullptr, p, params->progress_user_data);
  }
  lock.lock();
  --s.running;
  if (status != 0) set_error(s.full_error, s.full_error_null);
  return status;
}

DOUBLE_API int fenro_full(whisper_context* ctx, const fenro_decode_params* params, const float* samples,
                          int n_samples) {
  return fenro_full_stoppable(ctx, params, samples, n_samples, nullptr, nullptr);
}

DOUBLE_API float fenro_segment_logprob(whisper_context*, int segment) {
  std::lock_guard lock(st().mu);
  if (segment < 0 || segment >= static_cast<int>(st().segments.size())) return 0.0f;
  return st().segments[static_cast<std::size_t>(segment)].logprob;
}

DOUBLE_API int fenro_vad_probs(whisper_vad_context*, const float*, int n_samples, float* out, int out_len) {
  std::lock_guard lock(st().mu);
  State& s = st();
  ++s.vad_calls;
  s.last_vad_count = n_samples;
  s.last_vad_out_len = out_len;
  if (s.vad_result < 0) {
    set_error(s.vad_error, s.vad_error_null);
    return s.vad_result;
  }
  const int n = std::min(s.vad_result, out_len);
  for (int i = 0; i < n; ++i) out[i] = s.vad_value;
  return s.vad_result;  // may claim more than fits: the binding must not trust it
}

DOUBLE_API const char* fenro_last_error(void) { return t_error_set ? t_error.c_str() : nullptr; }

DOUBLE_API void whisper_free(whisper_context* ctx) {
  std::lock_guard lock(st().mu);
  ++st().frees;
  delete ctx;
}

DOUBLE_API void whisper_vad_free(whisper_vad_context* ctx) {
  std::lock_guard lock(st().mu);
  ++st().vad_frees;
  delete ctx;
}

DOUBLE_API int whisper_lang_id(const char* code) {
  for (int i = 0; i < static_cast<int>(std::size(kLanguages)); ++i) {
    if (std::strcmp(code, kLanguages[i]) == 0) return i;
  }
  return -1;
}

DOUBLE_API const char* whisper_lang_str(int id) {
  if (id < 0 || id >= static_cast<int>(std::size(kLanguages))) return nullptr;
  return kLanguages[id];
}

DOUBLE_API int whisper_full_n_segments(whisper_context*) {
  std::lock_guard lock(st().mu);
  return static_cast<int>(st().segments.size());
}

DOUBLE_API const char* whisper_full_get_segment_text(whisper_context*, int i) {
  std::lock_guard lock(st().mu);
  return st().segments[static_cast<std::size_t>(i)].text.c_str();
}

DOUBLE_API std::int64_t whisper_full_get_segment_t0(whisper_context*, int i) {
  std::lock_guard lock(st().mu);
  return st().segments[static_cast<std::size_t>(i)].t0;
}

DOUBLE_API std::int64_t whisper_full_get_segment_t1(whisper_context*, int i) {
  std::lock_guard lock(st().mu);
  return st().segments[static_cast<std::size_t>(i)].t1;
}

DOUBLE_API float whisper_full_get_segment_no_speech_prob(whisper_context*, int i) {
  std::lock_guard lock(st().mu);
  return st().segments[static_cast<std::size_t>(i)].no_speech_prob;
}

DOUBLE_API int whisper_full_lang_id(whisper_context*) {
  std::lock_guard lock(st().mu);
  return st().language;
}

DOUBLE_API void whisper_log_set(void (*cb)(int, const char*, void*), void* data) {
  st().log_cb = cb;
  st().log_data = data;
}

DOUBLE_API const char* whisper_version(void) { return "9.9.9-double"; }

// whisper.cpp's whisper_timings: every call of the double counts as one that
// encoded its audio.
struct double_timings {
  float sample_ms, encode_ms, decode_ms, batchd_ms, prompt_ms;
};
DOUBLE_API void whisper_reset_timings(whisper_context*) {}
DOUBLE_API double_timings* whisper_get_timings(whisper_context*) { return new double_timings{0.0f, 1.0f, 0.0f, 0.0f, 0.0f}; }
