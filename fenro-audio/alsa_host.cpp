// The ALSA host, used when no PulseAudio-protocol server answers. Its devices
// are those that can record: the default device ("default") when it opens for
// capture, and every capture device of the sound cards. ALSA's configuration
// also defines plugins (rate converters, "jack", "oss", ...); they are no
// microphones and are not listed. A stream reads on a thread of its own.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenro-audio/host.h"

namespace fenro::audio {
namespace {

// ALSA prints its own errors to stderr; ours go through the error values.
void quiet_handler(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_handler); });
}

std::string alsa_error(int err) { return snd_strerror(err); }

struct FormatPair {
  SampleFormat ours;
  snd_pcm_format_t alsa;
};
// In order of preference for a device's default configuration.
constexpr FormatPair kFormats[] = {
    {SampleFormat::I16, SND_PCM_FORMAT_S16}, {SampleFormat::I32, SND_PCM_FORMAT_S32},
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT}, {SampleFormat::I24, SND_PCM_FORMAT_S24},
    {SampleFormat::U8, SND_PCM_FORMAT_U8},    {SampleFormat::I8, SND_PCM_FORMAT_S8},
    {SampleFormat::U16, SND_PCM_FORMAT_U16},  {SampleFormat::U24, SND_PCM_FORMAT_U24},
    {SampleFormat::U32, SND_PCM_FORMAT_U32},  {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
    {SampleFormat::DsdU8, SND_PCM_FORMAT_DSD_U8}, {SampleFormat::DsdU16, SND_PCM_FORMAT_DSD_U16_LE},
    {SampleFormat::DsdU32, SND_PCM_FORMAT_DSD_U32_LE},
};

std::optional<snd_pcm_format_t> to_alsa(SampleFormat f) {
  for (const auto& p : kFormats)
    if (p.ours == f) return p.alsa;
  return std::nullopt;
}

struct Pcm {
  snd_pcm_t* pcm = nullptr;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
};

class AlsaStream final : public InputStream {
 public:
  AlsaStream(snd_pcm_t* pcm, std::size_t channels, std::size_t frame_bytes, snd_pcm_uframes_t period,
             DataCallback data, ErrorCallback error)
      : pcm_(pcm), channels_(channels), frame_bytes_(frame_bytes), period_(period), data_(std::move(data)),
        error_(std::move(error)) {}

  ~AlsaStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    snd_pcm_close(pcm_);
  }

  Expected<Ok> play() override {
    int err = snd_pcm_start(pcm_);
    if (err < 0) return unexpected(alsa_error(err));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return unexpected(e.code().message());
    }
    return Ok{};
  }

 private:
  void report(StreamErrorKind kind, std::string text) { error_(StreamError{kind, std::move(text)}); }

  void run() {
    std::vector<unsigned char> buf(period_ * frame_bytes_);
    while (!stop_.load()) {
      int w = snd_pcm_wait(pcm_, 100);
      if (stop_.load()) break;
      if (w == 0) continue;  // nothing within 100 ms: look at the stop flag again
      snd_pcm_sframes_t n = w < 0 ? w : snd_pcm_readi(pcm_, buf.data(), period_);
      if (n == -EAGAIN) continue;
      if (n == -EPIPE) {  // overrun: the device delivered faster than we read
        report(StreamErrorKind::BufferXrun, {});
        if (snd_pcm_prepare(pcm_) < 0 || snd_pcm_start(pcm_) < 0) {
          report(StreamErrorKind::BackendError, "the capture could not be restarted after an overrun");
          return;
        }
        continue;
      }
      if (n == -ESTRPIPE) {  // system suspend
        int r;
        while ((r = snd_pcm_resume(pcm_)) == -EAGAIN && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (r < 0 && (snd_pcm_prepare(pcm_) < 0 || snd_pcm_start(pcm_) < 0)) {
          report(StreamErrorKind::BackendError, "the capture could not be resumed");
          return;
        }
        continue;
      }
      if (n < 0) {
        int e = static_cast<int>(n);
        report(e == -ENODEV || e == -EBADFD ? StreamErrorKind::DeviceNotAvailable : StreamErrorKind::BackendError,
               alsa_error(e));
        return;
      }
      if (n > 0) data_(buf.data(), static_cast<std::size_t>(n) * channels_);
    }
  }

  snd_pcm_t* pcm_;
  std::size_t channels_;
  std::size_t frame_bytes_;
  snd_pcm_uframes_t period_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaDevice final : public Device {
 public:
  // `name` is what the user sees; `pcm` is what ALSA opens.
  AlsaDevice(std::string name, std::string pcm) : name_(std::move(name)), pcm_(std::move(pcm)) {}
  std::string name() const override { return name_; }

  Expected<StreamConfig> default_input_config() override {
    Pcm pcm;
    int err = snd_pcm_open(&pcm.pcm, pcm_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) return unexpected(alsa_error(err));
    HwParams hw;
    if ((err = snd_pcm_hw_params_any(pcm.pcm, hw.p)) < 0) return unexpected(alsa_error(err));
    std::optional<SampleFormat> format;
    for (const auto& f : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, f.alsa) == 0) {
        format = f.ours;
        break;
      }
    }
    if (!format) return unexpected(std::string("the device offers no known sample format"));
    unsigned cmin = 0, cmax = 0;
    snd_pcm_hw_params_get_channels_min(hw.p, &cmin);
    snd_pcm_hw_params_get_channels_max(hw.p, &cmax);
    // Stereo where the device has it (most capture hardware), else its least.
    unsigned channels = (cmin <= 2 && 2 <= cmax) ? 2 : std::max(1u, cmin);
    unsigned rmin = 0, rmax = 0;
    int dir = 0;
    snd_pcm_hw_params_get_rate_min(hw.p, &rmin, &dir);
    snd_pcm_hw_params_get_rate_max(hw.p, &rmax, &dir);
    unsigned rate = (rmin <= 48000 && 48000 <= rmax) ? 48000 : (rmin <= 44100 && 44100 <= rmax) ? 44100 : rmax;
    return StreamConfig{static_cast<std::uint16_t>(channels), rate, *format};
  }

  Expected<std::vector<ConfigRange>> supported_input_configs() override {
    Pcm pcm;
    int err = snd_pcm_open(&pcm.pcm, pcm_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) return unexpected(alsa_error(err));
    HwParams hw;
    if ((err = snd_pcm_hw_params_any(pcm.pcm, hw.p)) < 0) return unexpected(alsa_error(err));
    unsigned cmin = 0, cmax = 0, rmin = 0, rmax = 0;
    int dir = 0;
    snd_pcm_hw_params_get_channels_min(hw.p, &cmin);
    snd_pcm_hw_params_get_channels_max(hw.p, &cmax);
    snd_pcm_hw_params_get_rate_min(hw.p, &rmin, &dir);
    snd_pcm_hw_params_get_rate_max(hw.p, &rmax, &dir);
    cmax = std::min(cmax, 32u);  // plugin devices claim thousands
    std::vector<ConfigRange> out;
    for (const auto& f : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, f.alsa) != 0) continue;
      for (unsigned c = std::max(1u, cmin); c <= cmax; ++c)
        out.push_back(ConfigRange{static_cast<std::uint16_t>(c), rmin, rmax, f.ours});
    }
    return out;
  }

  Expected<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                            ErrorCallback error) override {
    auto format = to_alsa(config.format);
    if (!format) return unexpected(std::string("sample format ") + std::string(format_name(config.format)) +
                                   " is not available from ALSA");
    Pcm pcm;
    int err = snd_pcm_open(&pcm.pcm, pcm_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) return unexpected(alsa_error(err));
    HwParams hw;
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(1, config.sample_rate / 100);
    snd_pcm_uframes_t buffer = period * 8;
    int dir = 0;
    if ((err = snd_pcm_hw_params_any(pcm.pcm, hw.p)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm.pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm.pcm, hw.p, *format)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm.pcm, hw.p, config.channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm.pcm, hw.p, config.sample_rate, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size_near(pcm.pcm, hw.p, &period, &dir)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm.pcm, hw.p, &buffer)) < 0 ||
        (err = snd_pcm_hw_params(pcm.pcm, hw.p)) < 0 || (err = snd_pcm_prepare(pcm.pcm)) < 0)
      return unexpected(alsa_error(err));
    snd_pcm_hw_params_get_period_size(hw.p, &period, &dir);
    std::size_t frame_bytes = format_bytes(config.format) * config.channels;
    std::unique_ptr<InputStream> s =
        std::make_unique<AlsaStream>(pcm.pcm, config.channels, frame_bytes, period, std::move(data), std::move(error));
    pcm.pcm = nullptr;  // the stream owns it now
    return s;
  }

 private:
  std::string name_;
  std::string pcm_;
};

// One capture device of a card, or none when the device cannot capture.
std::unique_ptr<Device> card_capture_device(snd_ctl_t* ctl, const std::string& card_id, const std::string& card_name,
                                            int device) {
  snd_pcm_info_t* info = nullptr;
  if (snd_pcm_info_malloc(&info) < 0) return nullptr;
  snd_pcm_info_set_device(info, static_cast<unsigned>(device));
  snd_pcm_info_set_subdevice(info, 0);
  snd_pcm_info_set_stream(info, SND_PCM_STREAM_CAPTURE);
  std::unique_ptr<Device> out;
  if (snd_ctl_pcm_info(ctl, info) == 0) {
    std::string pcm_name = snd_pcm_info_get_name(info);
    // "ALC3246 Analog (HDA Intel PCH)": the card's name in parentheses, as the
    // device labels expect. The plug layer converts formats and rates the
    // hardware lacks.
    std::string name = (pcm_name.empty() ? "Device " + std::to_string(device) : pcm_name) + " (" + card_name + ")";
    out = std::make_unique<AlsaDevice>(std::move(name),
                                       "plughw:CARD=" + card_id + ",DEV=" + std::to_string(device));
  }
  snd_pcm_info_free(info);
  return out;
}

class AlsaHost final : public Host {
 public:
  AlsaHost() { silence_alsa(); }

  Expected<std::vector<std::unique_ptr<Device>>> input_devices() override {
    std::vector<std::unique_ptr<Device>> out;
    if (auto d = default_input_device()) out.push_back(std::move(d));
    int card = -1;
    for (;;) {
      int err = snd_card_next(&card);
      if (err < 0) {
        if (out.empty()) return unexpected(alsa_error(err));
        break;
      }
      if (card < 0) break;
      snd_ctl_t* ctl = nullptr;
      if (snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), 0) < 0) continue;
      snd_ctl_card_info_t* info = nullptr;
      if (snd_ctl_card_info_malloc(&info) == 0) {
        if (snd_ctl_card_info(ctl, info) == 0) {
          const std::string id = snd_ctl_card_info_get_id(info);
          const std::string name = snd_ctl_card_info_get_name(info);
          int device = -1;
          while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0)
            if (auto d = card_capture_device(ctl, id, name, device)) out.push_back(std::move(d));
        }
        snd_ctl_card_info_free(info);
      }
      snd_ctl_close(ctl);
    }
    return out;
  }

  std::unique_ptr<Device> default_input_device() override {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return nullptr;
    snd_pcm_close(pcm);
    return std::make_unique<AlsaDevice>("default", "default");
  }
};

}  // namespace

std::unique_ptr<Host> make_alsa_host() { return std::make_unique<AlsaHost>(); }

}  // namespace fenro::audio
