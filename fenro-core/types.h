// Plain records shared by the recognition logic, the recognition session and
// the speech-engine binding. Values only: no behaviour, no platform types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fenro {

// A stretch of detected speech, in seconds from the start of the audio that
// was examined.
struct SpeechSegment {
  double start = 0.0;
  double end = 0.0;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};

// One segment of a recognition result.
struct Segment {
  std::string text;  // trimmed
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  float no_speech_prob = 0.0f;
  float logprob = 0.0f;
};

// The result of one recognition call.
struct Transcript {
  std::string text;  // trimmed
  std::vector<Segment> segments;
  std::optional<std::string> language;
  double seconds = 0.0;  // time the call computed (its wait for the engine excluded)
  // The call encoded its audio itself: a whole window's work. False when it
  // reused the encoding kept from the call before on the same audio (a
  // retry with other options), or when its audio was too short to be
  // encoded at all; its time then says nothing about what a call costs.
  bool encoded = true;
};

// The decoding settings that go with every engine call, apart from the
// language and the prompt. The defaults are those every language plan starts
// with.
struct DecodeSettings {
  std::optional<float> entropy_threshold = 2.4f;
  std::optional<float> logprob_threshold = -1.0f;
  std::optional<float> no_speech_threshold = 0.6f;
  float temperature = 0.0f;
  float temperature_step = 0.2f;
  std::int32_t fallback_count = 3;
  std::uint8_t switch_1 = 1;
  std::uint8_t switch_2 = 0;
  std::uint8_t switch_3 = 1;
  friend bool operator==(const DecodeSettings&, const DecodeSettings&) = default;
};

// Everything one engine call is told: made per call from a language plan.
// `language` none means automatic detection.
struct DecodeOptions : DecodeSettings {
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  friend bool operator==(const DecodeOptions&, const DecodeOptions&) = default;
};

}  // namespace fenro
