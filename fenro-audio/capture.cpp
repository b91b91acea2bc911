#include "fenro-audio/capture.h"

#include <algorithm>

#include "fenro-audio/devices.h"
#include "fenro-audio/host_slot.h"
#include "fenro-core/log.h"

namespace fenro::audio {
namespace {
constexpr const char* kTarget = "fenro_audio";

std::atomic<std::uint64_t> g_next_capture_id{1};

bool is_power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

bool range_fits(const ConfigRange& r, SampleFormat f, const StreamConfig& def) {
  return r.format == f && r.channels == def.channels && r.min_rate <= def.sample_rate && def.sample_rate <= r.max_rate;
}

// The device found for an open, taken out of the host lock.
struct Found {
  std::unique_ptr<Device> device;
  bool no_answer = false;  // the host lock stayed held by a use that waits on a stalled server
  bool server_away = false;  // the host's sound server does not answer (Host::server_away)
};

Found find_device(const std::optional<std::string>& wanted) {
  HostLease lease;
  Found found;
  if (!lease.held()) {
    found.no_answer = true;
    return found;
  }
  if (wanted) {
    auto devices = lease.host().input_devices();
    if (devices) {
      for (auto& d : devices.value()) {
        if (d->name() == *wanted) {
          found.device = std::move(d);
          break;
        }
      }
      if (!found.device)
        fenro::log::warn(kTarget, "microphone \"{}\" is not connected; using the default one", *wanted);
    }
  }
  if (!found.device) {
    found.device = lease.host().default_input_device();
    // Falling back to the host's default must not end up recording the
    // speakers: where no input was chosen by name, a monitor of an output
    // counts as no device at all.
    if (found.device && found.device->device_class() == DeviceClass::MonitorOfOutput) found.device.reset();
  }
  if (!found.device) found.server_away = lease.host().server_away();
  return found;
}
}  // namespace

Capture::Capture(ChunkReceiver chunks, std::unique_ptr<InputStream> stream, std::string label, Flag alive, Flag stop,
                 std::uint32_t sample_rate)
    : chunks_(std::move(chunks)),
      stream_(std::move(stream)),
      label_(std::move(label)),
      alive_(std::move(alive)),
      stop_(std::move(stop)),
      sample_rate_(sample_rate),
      id_(g_next_capture_id.fetch_add(1)) {}

Capture::~Capture() { release(); }

Capture::Capture(Capture&& o) noexcept
    : chunks_(std::move(o.chunks_)),
      stream_(std::move(o.stream_)),
      label_(std::move(o.label_)),
      alive_(std::move(o.alive_)),
      stop_(std::move(o.stop_)),
      sample_rate_(o.sample_rate_),
      id_(o.id_) {
  o.id_ = 0;
}

Capture& Capture::operator=(Capture&& o) noexcept {
  if (this != &o) {
    release();
    chunks_ = std::move(o.chunks_);
    stream_ = std::move(o.stream_);
    label_ = std::move(o.label_);
    alive_ = std::move(o.alive_);
    stop_ = std::move(o.stop_);
    sample_rate_ = o.sample_rate_;
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Capture::release() {
  if (stop_) stop_->store(true);
  stream_.reset();  // no data callback runs after this
  chunks_.close();
  stop_.reset();
  alive_.reset();
  label_.clear();
}

std::vector<float> drain_chunks(Capture& capture) {
  std::vector<float> out;
  if (!capture.chunks()) return out;
  std::optional<std::vector<float>> v;
  while (out.size() < kMaxDrainSamples && capture.chunks().try_recv(v) == RecvStatus::Value) {
    if (out.empty())
      out = std::move(*v);
    else
      out.insert(out.end(), v->begin(), v->end());
    v.reset();
  }
  return out;
}

SampleFormat choose_sample_format(const StreamConfig& def, const std::optional<std::vector<ConfigRange>>& ranges) {
  if (def.format == SampleFormat::F32) return SampleFormat::F32;
  if (!ranges || ranges->empty()) return def.format;
  for (const auto& r : *ranges)
    if (range_fits(r, SampleFormat::F32, def)) return SampleFormat::F32;
  if (def.format == SampleFormat::I16) return SampleFormat::I16;
  for (const auto& r : *ranges)
    if (range_fits(r, SampleFormat::I16, def)) return SampleFormat::I16;
  return def.format;
}

void on_stream_error(StreamErrorState& state, const StreamError& error, std::chrono::steady_clock::time_point now) {
  switch (error.kind) {
    case StreamErrorKind::RealtimeDenied:
      fenro::log::debug(kTarget, "microphone: {}", error.text());
      return;
    case StreamErrorKind::BufferXrun: {
      ++state.gaps;  // wraps
      bool first_second = now < state.started ||
                          std::chrono::duration_cast<std::chrono::seconds>(now - state.started).count() == 0;
      if (first_second)
        fenro::log::debug(kTarget, "microphone: a gap while the stream started");
      else if (is_power_of_two(state.gaps))
        fenro::log::warn(kTarget, "microphone: audio gaps ({} so far): the device delivered late", state.gaps);
      return;
    }
    default:
      fenro::log::warn(kTarget, "microphone stream error: {}", error.text());
      if (state.alive) state.alive->store(false);
      request_host_reset();
      return;
  }
}

namespace {
Expected<std::unique_ptr<InputStream>, AudioError> open_stream(Device& device, const StreamConfig& config,
                                                                 CaptureState state, Flag alive) {
  auto err_state = std::make_shared<StreamErrorState>();
  err_state->started = std::chrono::steady_clock::now();
  err_state->alive = std::move(alive);
  // The data callback owns the conversion state; the stream owns both
  // callbacks, so the state ends with the stream.
  auto cs = std::make_shared<CaptureState>(std::move(state));
  const SampleFormat format = config.format;
  DataCallback data = [cs, format](const void* block, std::size_t samples) {
    on_audio_block(*cs, format, block, samples);
  };
  ErrorCallback error = [err_state](const StreamError& e) { on_stream_error(*err_state, e); };
  auto stream = device.build_input_stream(config, std::move(data), std::move(error));
  if (!stream) return unexpected(AudioError::open(stream.error()));
  return std::move(stream.value());
}
}  // namespace

Expected<Capture, AudioError> open_microphone(const std::optional<std::string>& name) {
  std::optional<std::string> wanted = name;
  if (!wanted) {
    auto choice = choose_automatic_device();
    if (choice.device) wanted = choice.device->name;
  }
  std::string kind_text = "default";
  if (wanted) {
    kind_text = "unknown";
    for (const auto& d : list_input_devices()) {
      if (d.name == *wanted) {
        kind_text = std::string(kind_name(d.kind));
        break;
      }
    }
  }
  Found found = find_device(wanted);
  if (found.no_answer) return unexpected(AudioError::open(kServerDidNotAnswer));
  if (!found.device) {
    request_host_reset();
    // No device because the sound server is away is no news about the
    // microphones: the user must not be told to connect one.
    if (found.server_away) return unexpected(AudioError::open(kServerDidNotAnswer));
    return unexpected(AudioError::no_device());
  }
  Device& device = *found.device;
  std::string label = device.name();

  // A device that was found but cannot be opened may belong to a host made
  // while the sound server was away (the ALSA stand-in): such a host must not
  // stay for good. The next use makes a new one, the PulseAudio host first.
  auto cannot_open = [](std::string text) {
    drop_host();
    return unexpected(AudioError::open(std::move(text)));
  };

  auto def = device.default_input_config();
  if (!def) return cannot_open(def.error());
  std::optional<std::vector<ConfigRange>> ranges;
  if (def->format != SampleFormat::F32) {
    auto r = device.supported_input_configs();
    if (r) ranges = std::move(r.value());
  }
  StreamConfig config = def.value();
  config.format = choose_sample_format(def.value(), ranges);
  const std::size_t channels = std::max<std::size_t>(1, config.channels);

  auto [sender, receiver] = make_channel<std::vector<float>>();
  Flag alive = std::make_shared<std::atomic<bool>>(true);
  auto state = capture_state_new(config.sample_rate, channels, std::move(sender));
  if (!state) return unexpected(std::move(state.error()));
  state->fade_total = state->fade_remaining = std::max<std::size_t>(1, 2 * state->chunk);

  if (is_dsd(config.format)) return unexpected(AudioError::format(std::string(format_name(config.format))));

  auto stream = open_stream(device, config, std::move(state.value()), alive);
  if (!stream) {
    drop_host();
    return unexpected(std::move(stream.error()));
  }
  auto played = stream.value()->play();
  if (!played) {
    stream.value().reset();  // stopped before the host goes
    return cannot_open(played.error());
  }

  fenro::log::info(kTarget, "microphone open: {} ({}), {} Hz, {} ch, {}", label, kind_text, config.sample_rate,
                   channels, format_name(config.format));
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  return Capture(std::move(receiver), std::move(stream.value()), std::move(label), std::move(alive), std::move(stop),
                 config.sample_rate);
}

}  // namespace fenro::audio
