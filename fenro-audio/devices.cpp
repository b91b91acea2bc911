#include "fenro-audio/devices.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "fenro-audio/host_slot.h"
#include "fenro-core/log.h"

namespace fenro::audio {
namespace {
constexpr const char* kTarget = "fenro_audio";

// Unicode lower case in the root locale, never the user's.
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Unicode white space trimmed from both ends.
std::string trim(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  int32_t b = 0, e = u.length();
  while (b < e) {
    UChar32 c = u.char32At(b);
    if (!u_isUWhiteSpace(c)) break;
    b += U16_LENGTH(c);
  }
  while (e > b) {
    int32_t p = u.moveIndex32(e, -1);
    if (!u_isUWhiteSpace(u.char32At(p))) break;
    e = p;
  }
  std::string out;
  u.tempSubStringBetween(b, e).toUTF8String(out);
  return out;
}
}  // namespace

std::string_view kind_name(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Microphone: return "microphone";
    case DeviceKind::Headset: return "headset";
    case DeviceKind::Line: return "line";
    case DeviceKind::Other: return "other";
  }
  return "other";
}

DeviceKind kind_from_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kLineWords = {
      "line in", "line-in", "stereo mix", "what u hear", "wave out mix",
      "cable output", "loopback", "hdmi", "s/pdif", "spdif"};
  const std::string l = lower(name);
  for (auto w : kLineWords)
    if (l.find(w) != std::string::npos) return DeviceKind::Line;
  return DeviceKind::Microphone;
}

DeviceKind device_kind(DeviceClass cls, std::string_view name) {
  switch (cls) {
    case DeviceClass::MonitorOfOutput: return DeviceKind::Other;
    case DeviceClass::Unclassified: break;
  }
  return kind_from_name(name);
}

std::string device_label(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kGeneric = {
      "mic", "line", "mic in", "headset", "line in", "headphone", "microphone", "headphones",
      "line input", "microphone array", "headset microphone", "external microphone", "internal microphone"};
  if (name.empty() || name.back() != ')') return std::string(name);
  std::string_view before_last = name.substr(0, name.size() - 1);
  std::size_t open = before_last.find(" (");
  if (open == std::string_view::npos) return std::string(name);
  std::string_view prefix = name.substr(0, open);
  std::string_view inner = before_last.substr(open + 2);
  const std::string key = lower(trim(prefix));
  for (auto g : kGeneric)
    if (key == g) return std::string(inner);
  std::string out(inner);
  out += " \u00b7 ";
  out += prefix;
  return out;
}

std::vector<InputDevice> build_device_list(const std::vector<std::unique_ptr<Device>>& devices,
                                           const std::optional<std::string>& default_name) {
  std::vector<InputDevice> list;
  for (const auto& d : devices) {
    std::string name = d->name();
    bool seen = std::any_of(list.begin(), list.end(), [&](const InputDevice& e) { return e.name == name; });
    if (seen) continue;
    InputDevice e;
    e.is_default = default_name && *default_name == name;
    e.kind = device_kind(d->device_class(), name);
    e.is_monitor = d->device_class() == DeviceClass::MonitorOfOutput;
    e.name = std::move(name);
    list.push_back(std::move(e));
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const InputDevice& a, const InputDevice& b) { return a.is_default && !b.is_default; });
  return list;
}

std::vector<InputDevice> list_input_devices() {
  HostLease lease;
  if (!lease.held()) {
    // Another use of the host waits on a server that does not answer; it
    // asks for a new host itself when its own wait gives up.
    fenro::log::warn(kTarget, "input devices could not be listed: {}", kServerDidNotAnswer);
    return {};
  }
  std::optional<std::string> default_name;
  if (auto d = lease.host().default_input_device()) default_name = d->name();
  auto devices = lease.host().input_devices();
  if (!devices) {
    fenro::log::warn(kTarget, "input devices could not be listed: {}", devices.error());
    request_host_reset();
    return {};
  }
  return build_device_list(devices.value(), default_name);
}

AutomaticChoice choose_from(const std::vector<InputDevice>& all) {
  // Monitors of outputs would record the speakers: they are never chosen
  // automatically, whatever the host's default is.
  std::vector<const InputDevice*> list;
  for (const auto& d : all)
    if (!d.is_monitor) list.push_back(&d);
  auto is_mic_or_headset = [](const InputDevice* d) {
    return d->kind == DeviceKind::Microphone || d->kind == DeviceKind::Headset;
  };
  for (const auto* d : list)
    if (d->is_default && is_mic_or_headset(d)) return {*d, false};
  const InputDevice* best = nullptr;
  for (const auto* d : list)
    if (is_mic_or_headset(d) && (!best || d->kind < best->kind)) best = d;
  if (best) return {*best, false};
  for (const auto* d : list)
    if (d->is_default) return {*d, true};
  if (!list.empty()) return {*list.front(), true};
  return {std::nullopt, false};
}

AutomaticChoice choose_automatic_device() { return choose_from(list_input_devices()); }

}  // namespace fenro::audio
