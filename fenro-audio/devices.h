// Input devices with a kind each, the automatic choice, and the short label
// shown to the user for a device name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenro-audio/host.h"

namespace fenro::audio {

// In this order: the automatic choice prefers the smaller kind.
enum class DeviceKind { Microphone, Headset, Line, Other };

// "microphone", "headset", "line", "other".
std::string_view kind_name(DeviceKind kind);

struct InputDevice {
  std::string name;  // exactly as the audio layer gives it; unique in a list
  bool is_default = false;
  DeviceKind kind = DeviceKind::Microphone;
  // A monitor of an output (what the speakers play). Listed, so that a user
  // can pick it by name, but never taken by the automatic choice.
  bool is_monitor = false;
};

struct AutomaticChoice {
  std::optional<InputDevice> device;
  bool no_microphone = false;  // chosen although neither Microphone nor Headset
};

// Line when the lower-cased name holds a line-input or loopback word, else
// Microphone.
DeviceKind kind_from_name(std::string_view name);

// The kind of a device: a classification by the layer first (monitors are
// Other), else by name.
DeviceKind device_kind(DeviceClass cls, std::string_view name);

// "Microphone (Realtek(R) Audio)" -> "Realtek(R) Audio",
// "Blue Yeti (USB Audio)" -> "USB Audio · Blue Yeti", anything else unchanged.
std::string device_label(std::string_view name);

// The host's input devices, default first, duplicate names dropped. Never
// fails: a failed listing logs a warning, asks for a new host and returns what
// it has (nothing). Takes the host lock, waiting for it at most
// kSoundServerDeadline (then: the warning and nothing); any thread.
std::vector<InputDevice> list_input_devices();

// The automatic choice over a fresh list_input_devices().
AutomaticChoice choose_automatic_device();

// The choice itself over a list in list order (pure).
AutomaticChoice choose_from(const std::vector<InputDevice>& devices);

// Builds the list from the host's devices in its order (pure; exposed for tests).
std::vector<InputDevice> build_device_list(const std::vector<std::unique_ptr<Device>>& devices,
                                           const std::optional<std::string>& default_name);

}  // namespace fenro::audio
