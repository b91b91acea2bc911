// The audio layer under the capture code: a host with input devices, their
// configurations, and input streams that deliver interleaved blocks on the
// layer's own thread. Two real hosts implement it (PulseAudio protocol, ALSA);
// tests put their own behind it to reach the paths no server can be made to
// take on demand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenro-core/expected.h"

namespace fenro::audio {

// The layer's sample formats. The first twelve can be captured; DSD cannot.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// "I8" ... "DsdU32", as logs and Format errors print them.
std::string_view format_name(SampleFormat f);
// Bytes of one sample as delivered (I24/U24 come in 32-bit words).
std::size_t format_bytes(SampleFormat f);
bool is_dsd(SampleFormat f);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// One supported input configuration range.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

enum class StreamErrorKind {
  RealtimeDenied,
  BufferXrun,  // a buffer underrun or overrun
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostNotAvailable,
  InvalidArgument,
  PermissionDenied,
  ResourceLimit,
  ConfigNoLongerValid,
  ConfigNotSupported,
  OperationNotSupported,
  BackendError,
  Unspecified,
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Unspecified;
  std::string description;  // may be empty: then the kind's sentence stands
  // Its own description when it has one, else the layer's sentence for its kind.
  std::string text() const;
};

// Delivers one block of interleaved samples in the stream's format: `samples`
// counts samples (frames × channels), the bytes are `samples` × format_bytes.
using DataCallback = std::function<void(const void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// A running (or built, not yet playing) input stream. Both callbacks run on the
// layer's stream thread, one call at a time. Destroying the stream stops it:
// when the destructor returns, no callback runs any more and both callbacks
// (with what they own) are destroyed. Destroy it from an ordinary thread, never
// from one of its own callbacks.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Expected<Ok> play() = 0;
};

// How a device presents itself, when the layer knows. Both hosts here leave
// devices unclassified, apart from PulseAudio's monitors of outputs.
enum class DeviceClass { Unclassified, MonitorOfOutput };

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual DeviceClass device_class() const { return DeviceClass::Unclassified; }
  virtual Expected<StreamConfig> default_input_config() = 0;
  virtual Expected<std::vector<ConfigRange>> supported_input_configs() = 0;
  virtual Expected<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                                    ErrorCallback error) = 0;
};

// A host. Used under the process-wide host lock only (one thread at a time);
// its devices and streams may outlive it.
class Host {
 public:
  virtual ~Host() = default;
  virtual Expected<std::vector<std::unique_ptr<Device>>> input_devices() = 0;
  virtual std::unique_ptr<Device> default_input_device() = 0;
  // A host that only stands in for a sound server that did not answer in
  // time gives, once that server has answered, the host that takes its place
  // (once); every other host gives none. Never waits on the server.
  virtual std::unique_ptr<Host> take_successor() { return nullptr; }
  // Whether the sound server this host speaks for (or stands in for) is not
  // answering: a PulseAudio-protocol host whose connection failed or stalled,
  // or the ALSA host serving while a server that answered before is away.
  // Its lack of devices then says nothing about the microphones connected.
  virtual bool server_away() { return false; }
};

// A PulseAudio-protocol server that accepted the connection but did not
// answer in time, still being waited for in the background (on libpulse's
// own loop thread): the pending connection stays open, and when it fails
// (the server went away, or libpulse gave up on its answer) a new one starts
// after a pause that grows from kPulseRetryFirstPause to kPulseRetryLongestPause.
// Dropping it ends the attempts.
class PulseWatch {
 public:
  virtual ~PulseWatch() = default;
  // The host on that connection once the server has answered (once); none
  // before. Never waits on the server.
  virtual std::unique_ptr<Host> take_host() = 0;
};
inline constexpr std::chrono::milliseconds kPulseRetryFirstPause{500};
inline constexpr std::chrono::milliseconds kPulseRetryLongestPause{10000};

// The real hosts. The PulseAudio one fails (with the library's text) when no
// server answers; when one accepted the connection but did not answer in
// time, `watch` (if given) receives a watch on that server. The ALSA one
// cannot fail to be made.
Expected<std::unique_ptr<Host>> make_pulse_host(std::unique_ptr<PulseWatch>* watch = nullptr);
std::unique_ptr<Host> make_alsa_host();

}  // namespace fenro::audio
