// A WAV file standing in for the microphone (tests and demos): the reader and
// the thread that feeds the file through the microphone's conversion in real
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fenro-audio/audio_error.h"
#include "fenro-audio/capture.h"
#include "fenro-core/expected.h"

namespace fenro::audio {

struct WavAudio {
  std::vector<float> samples;  // interleaved as stored, full scale 1.0
  std::uint16_t channels = 1;  // 0 in the file reads as 1
  std::uint32_t sample_rate = 0;  // never 0
};

// Reads the whole file: 16-bit integer PCM or 32-bit float. The error text is
// the reader's own (see the .cpp for each).
Expected<WavAudio> read_wav(const std::string& path);
// The same over bytes already read; `path` only names the file in messages.
Expected<WavAudio> parse_wav(const std::vector<unsigned char>& bytes, const std::string& path);

// Little-endian 16-bit integers times 2^-15 / 32-bit floats as they are;
// trailing bytes short of a sample are ignored.
std::vector<float> decode_pcm16(const unsigned char* bytes, std::size_t n);
std::vector<float> decode_float32(const unsigned char* bytes, std::size_t n);

// Opens the file as a capture without a stream, fed by the thread
// "fenro-test-audio" in 10 ms blocks on an absolute schedule, then silence for
// as long as the capture lives. Reader errors become Open. Any thread.
Expected<Capture, AudioError> open_test_file(const std::string& path);

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

}  // namespace fenro::audio
