#include "fenro-whisper/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "fenro-whisper/text.h"

namespace fenro::whisper {

namespace {

template <typename Fn>
bool bind(void* handle, const char* name, Fn& slot) {
  void* sym = ::dlsym(handle, name);
  slot = reinterpret_cast<Fn>(sym);
  return sym != nullptr;
}

Expected<const EngineLibrary*> open_now(const std::filesystem::path& path) {
  ::dlerror();
  // Never closed: see the lifetime note in the header.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return unexpected("the speech engine library cannot be loaded: " + lossy_utf8(why ? why : path.c_str()));
  }
  auto lib = std::make_unique<EngineLibrary>();
  lib->path = path.string();
  bool ok = true;
  ok &= bind(handle, "fenro_decode_params_size", lib->decode_params_size);
  ok &= bind(handle, "fenro_load_backends", lib->load_backends);
  ok &= bind(handle, "fenro_device_count", lib->device_count);
  ok &= bind(handle, "fenro_device_type", lib->device_type);
  ok &= bind(handle, "fenro_device_name", lib->device_name);
  ok &= bind(handle, "fenro_device_description", lib->device_description);
  ok &= bind(handle, "fenro_device_backend", lib->device_backend);
  ok &= bind(handle, "fenro_device_memory", lib->device_memory);
  ok &= bind(handle, "fenro_device_probe", lib->device_probe);
  ok &= bind(handle, "fenro_cpu_features", lib->cpu_features);
  ok &= bind(handle, "fenro_set_abort_hook", lib->set_abort_hook);
  ok &= bind(handle, "fenro_init", lib->init);
  ok &= bind(handle, "fenro_vad_init", lib->vad_init);
  ok &= bind(handle, "fenro_full", lib->full);
  ok &= bind(handle, "fenro_full_stoppable", lib->full_stoppable);
  ok &= bind(handle, "fenro_segment_logprob", lib->segment_logprob);
  ok &= bind(handle, "fenro_vad_probs", lib->vad_probs);
  ok &= bind(handle, "fenro_last_error", lib->last_error);
  ok &= bind(handle, "whisper_free", lib->free);
  ok &= bind(handle, "whisper_vad_free", lib->vad_free);
  ok &= bind(handle, "whisper_lang_id", lib->lang_id);
  ok &= bind(handle, "whisper_lang_str", lib->lang_str);
  ok &= bind(handle, "whisper_full_n_segments", lib->full_n_segments);
  ok &= bind(handle, "whisper_full_get_segment_text", lib->full_get_segment_text);
  ok &= bind(handle, "whisper_full_get_segment_t0", lib->full_get_segment_t0);
  ok &= bind(handle, "whisper_full_get_segment_t1", lib->full_get_segment_t1);
  ok &= bind(handle, "whisper_full_get_segment_no_speech_prob", lib->full_get_segment_no_speech_prob);
  ok &= bind(handle, "whisper_full_lang_id", lib->full_lang_id);
  ok &= bind(handle, "whisper_reset_timings", lib->reset_timings);
  ok &= bind(handle, "whisper_get_timings", lib->get_timings);
  ok &= bind(handle, "whisper_log_set", lib->log_set);
  ok &= bind(handle, "whisper_version", lib->version);
  if (!ok) return unexpected("the speech engine library does not match this build");
  return lib.release();  // kept for the life of the process
}

}  // namespace

Expected<const EngineLibrary*> open_engine_library(const std::filesystem::path& path) {
  static std::mutex mu;
  static auto* opened = new std::map<std::string, const EngineLibrary*>();  // never freed
  std::lock_guard lock(mu);
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(path, ec);
  if (ec) key = path;
  if (auto it = opened->find(key.string()); it != opened->end()) return it->second;
  Expected<const EngineLibrary*> r = open_now(path);
  if (r) (*opened)[key.string()] = *r;
  return r;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

std::filesystem::path default_library_path() {
  const std::filesystem::path exe = executable_path();
  if (exe.empty() || !exe.has_parent_path()) return {};
  return exe.parent_path() / ".." / "lib" / "libwhisper.so.1";
}

Expected<const EngineLibrary*> engine_library() {
  const std::filesystem::path path = default_library_path();
  if (path.empty()) {
    return unexpected("the speech engine library cannot be loaded: the program folder is unknown");
  }
  return open_engine_library(path);
}

std::string last_error(const EngineLibrary& lib) { return lossy_utf8(lib.last_error()); }

}  // namespace fenro::whisper
