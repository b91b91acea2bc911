// Why a microphone or test file could not be opened. The texts are what the
// callers log and test ("no microphone" selects the user's notice).
#pragma once

#include <string>

namespace fenro::audio {

struct AudioError {
  enum class Kind { NoDevice, Open, Format };
  Kind kind = Kind::NoDevice;
  std::string detail;  // the audio layer's, reader's or resampler's text

  static AudioError no_device() { return {Kind::NoDevice, {}}; }
  static AudioError open(std::string text) { return {Kind::Open, std::move(text)}; }
  static AudioError format(std::string text) { return {Kind::Format, std::move(text)}; }

  std::string text() const {
    switch (kind) {
      case Kind::NoDevice: return "no microphone is connected";
      case Kind::Open: return "the microphone cannot be opened: " + detail;
      case Kind::Format: return "the microphone's format is not supported: " + detail;
    }
    return {};
  }
};

}  // namespace fenro::audio
