// Writes model files in whisper.cpp's ggml format with seeded random weights:
// a speech model of any dimensions (tiny ones for the tests, the full size of
// large-v3-turbo for the benchmark) and a voice detector in the layout of the
// silero v5 detector. The weights mean nothing, but the files load and run
// like real ones, and the compute time of a full-size file is that of the real
// model. The vocabulary is a made-up multilingual one that holds every token
// whisper.cpp looks up by text (" ", " -", " '").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace fenro::whisper::tools {

enum class WeightType { F32, F16, Q5_0 };

struct SpeechModelShape {
  std::int32_t n_vocab = 51866;  // multilingual, 100 languages
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 64;
  std::int32_t n_audio_head = 2;
  std::int32_t n_audio_layer = 4;
  std::int32_t n_text_ctx = 64;  // bounds each decoding at 28 tokens
  std::int32_t n_text_state = 64;
  std::int32_t n_text_head = 2;
  std::int32_t n_text_layer = 2;
  std::int32_t n_mels = 128;
  WeightType weights = WeightType::F16;

  // A model that loads and decodes in milliseconds.
  static SpeechModelShape tiny();
  // The dimensions of large-v3-turbo.
  static SpeechModelShape large_v3_turbo(WeightType weights);
};

struct WriteOptions {
  std::uint64_t seed = 1;
  // Writes the positional embedding of the encoder one row short, so that the
  // library rejects the file for a tensor of the wrong shape.
  bool wrong_shape = false;
  // Leaves out the tokens whisper.cpp looks up by text (" ", " -", " '"), as
  // a damaged file might.
  bool incomplete_vocabulary = false;
  // Makes the decoder's output independent of its input, with fixed token
  // scores chosen so that greedy decoding gives one short segment (a
  // timestamp, one word, the window's last timestamp, end) and detects
  // English. With random scores instead, decoding runs to its token limit at
  // every fallback temperature, which takes long and varies from seed to seed.
  bool short_decoding = true;
};

// False with a reason in *why when the file cannot be written.
bool write_speech_model(const std::filesystem::path& path, const SpeechModelShape& shape,
                        const WriteOptions& options, std::string* why);

bool write_detector_model(const std::filesystem::path& path, const WriteOptions& options, std::string* why);

}  // namespace fenro::whisper::tools
