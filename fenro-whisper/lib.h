// The program's side of the speech-engine library: opening a model on the
// best graphics device or the processor (create_engine) and the recognition
// calls of a loaded model (EngineContext).
//
// Lifetime and threads:
// - EngineContext is shared (std::shared_ptr) by the model loader, the
//   controller and every recognition session; its calls may come from any
//   thread. One engine lock serialises all use of the speech context (one
//   recognition at a time, its results read inside the same hold); a call
//   whose stop is requested leaves the wait for it at once, and a running one
//   ends within a step of the computation. Each recognition computes on a
//   thread of its own that ends with it, so that the engine's thread team
//   never stays attached to a caller's thread. The voice detector has a mutex of
//   its own, so detector queries never wait for a recognition.
// - A call abandoned at its deadline keeps running inside the library. The
//   library is therefore never unloaded, and the engine's contexts are freed
//   only when nothing uses them any more: each running call holds its own
//   reference to them, so dropping the last EngineContext handle while a call
//   still runs frees them when that call returns, on that call's thread.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenro-whisper/backend.h"
#include "fenro-whisper/engine_api.h"
#include "fenro-whisper/library.h"
#include "fenro-core/expected.h"
#include "fenro-core/speech_engine.h"

namespace fenro::whisper {

inline constexpr const char* kLogTarget = "fenro_whisper";
// The thread each recognition computes on (see EngineContext::transcribe).
inline constexpr std::string_view kEngineThreadName = "fenro-engine";

// The 72-byte record handed to fenro_full.
using DecodeParams = fenro_decode_params;

// The record for one call. language and prompt are the texts to point at
// (prompt may be null); progress may be null.
DecodeParams make_decode_params(const DecodeOptions& options, int threads, const char* language,
                                const char* prompt, const ProgressReceiver* progress);

// The buffered reader the library pulls a model file through: a 1 MiB buffer
// over an open file descriptor, which it does not own. Not thread-safe; one
// load at a time.
class ModelReader {
 public:
  static constexpr std::size_t kBufferSize = 1048576;

  explicit ModelReader(int fd, std::size_t buffer_size = kBufferSize);
  ModelReader(const ModelReader&) = delete;
  ModelReader& operator=(const ModelReader&) = delete;

  // The record for fenro_init / fenro_vad_init; valid while this object lives.
  fenro_model_reader* record() { return &record_; }

  // Delivers size bytes, from the buffer and the file; when the file ends or
  // a read fails first, zero-fills the rest, sets the end flag and returns
  // the count delivered.
  std::size_t read(void* destination, std::size_t size);
  bool at_end() const { return end_; }

 private:
  static std::size_t read_fn(void* ctx, void* destination, std::size_t size);
  static bool eof_fn(void* ctx);
  static void close_fn(void* ctx);
  std::size_t fill_buffer();

  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  int fd_;
  bool end_ = false;
  fenro_model_reader record_;
};

// A failed load: its text, and whether the model file itself is to blame
// (it fails its check, or the engine refuses its content), as opposed to the
// program's libraries, the machine's memory or a device. Only a file to blame
// is worth checking again or downloading anew.
struct LoadError {
  std::string text;
  bool file_at_fault = false;
};
std::ostream& operator<<(std::ostream& out, const LoadError& error);

// The file opens and starts with the GGML magic. Errors: "cannot open the
// model {path}: {system error}", "{path} is not a whisper.cpp GGML model".
Expected<Ok> check_model_file(const std::filesystem::path& path);

// A speech model the engine can read without harm: check_model_file, then
// every value of the header that the engine's loader reads (dimensions,
// weight type, mel filters, vocabulary, each tensor's dimensions, type, name
// and data) is one it accepts and fits in the file. The engine would assert,
// overflow or read without bound on some of them. Error "{path} is damaged:
// its header gives {what}".
Expected<Ok> check_speech_model_file(const std::filesystem::path& path);

// Loads a speech model through the buffered reader, on the graphics device
// at device (a library device index) or on the processor.
Expected<whisper_context*> load_model(const EngineLibrary& lib, const std::filesystem::path& path, bool use_gpu,
                                    int device);

// A voice detector the engine can read without harm: check_model_file, then
// every value its loader reads (the header's layout, and each tensor record's
// dimension count, dimensions, type, name and data) is the one of the silero
// v5 layout, and the file ends with the last tensor. The engine's loader
// writes as many dimensions as a record names into an array of four, indexes
// its type table with the record's type and allocates the name's length
// unchecked. Errors "{path} is not a voice detector of the silero v5 layout"
// (another header), "{path} is damaged: its header gives {what}".
Expected<Ok> check_detector_file(const std::filesystem::path& path);

// Loads the voice detector (for the model loader): check_detector_file, open,
// buffered reader, fenro_vad_init. Error "whisper.cpp could not load the
// voice detector {path} {last error}" when the library refuses it.
Expected<whisper_vad_context*, LoadError> load_detector(const EngineLibrary& lib, const std::filesystem::path& path);

// The progress function given to the engine; user_data is a
// const ProgressReceiver*.
void engine_progress(whisper_context* ctx, whisper_state* state, int percent, void* user_data);

// Threads for recognition: the processors available, at most 8; 4 when the
// system gives no number (0).
int recognition_threads(unsigned available);
unsigned available_processors();

class EngineContext final : public SpeechEngine {
 public:
  // Takes ownership of ctx (freed with whisper_free when nothing uses it).
  EngineContext(const EngineLibrary& lib, whisper_context* ctx, std::string label, int threads);
  ~EngineContext() override;

  const std::string& label() const { return label_; }
  // Whether the model runs on the processor (its label names the CPU)
  // rather than a graphics device.
  bool on_processor() const { return label_.rfind("CPU", 0) == 0; }
  int threads() const { return threads_; }

  // Puts a detector context in the slot (taking ownership); one already
  // there is released with whisper_vad_free.
  void attach_detector(whisper_vad_context* detector);
  bool has_detector() const;

  TranscribeResult transcribe(std::span<const float> samples, const DecodeOptions& options,
                              ProgressReceiver progress, std::stop_token stop) override;
  std::optional<std::vector<SpeechSegment>> speech_probabilities(std::span<const float> samples) override;

 private:
  TranscribeResult run_transcribe(std::span<const float> samples, const DecodeOptions& options,
                                  ProgressReceiver progress, const std::stop_token& stop);
  std::optional<std::vector<SpeechSegment>> run_speech_probabilities(std::span<const float> samples);

  struct Native;
  std::shared_ptr<Native> native_;
  std::string label_;
  int threads_;
};

// Checks the model's header (check_speech_model_file), then loads it on the
// best graphics device (unless cpu_only) or the processor, running the
// one-time engine set-up first.
Expected<std::shared_ptr<EngineContext>, LoadError> create_engine(const EngineLibrary& lib,
                                                                const std::filesystem::path& path, bool cpu_only);
// The same with the program's engine library (lib/ beside the program).
Expected<std::shared_ptr<EngineContext>, LoadError> create_engine(const std::filesystem::path& path, bool cpu_only);

namespace detail {
// create_engine after the record-size check, the header check and the
// set-up, over a given set-up result (so that tests can vary the device list
// within one process); the file's magic alone is checked here.
Expected<std::shared_ptr<EngineContext>, LoadError> create_engine_on(const EngineLibrary& lib, const EngineSetup& setup,
                                                                   const std::filesystem::path& path, bool cpu_only);
}  // namespace detail

}  // namespace fenro::whisper
