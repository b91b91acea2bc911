#include "fenro-audio/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "fenro-audio/conversion.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

namespace fenro::audio {
namespace {
constexpr const char* kTarget = "fenro_audio";

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Expected<std::vector<unsigned char>> read_file(const std::string& path) {
  auto fail = [&](int err) { return unexpected(path + ": " + std::strerror(err)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

struct Feeder {
  CaptureState state;
  std::vector<float> samples;
  Flag stop;
  std::size_t block = 1;
};

void test_file_feeder(Feeder f) {
  set_current_thread_name("fenro-test-audio");
  const std::vector<float> zeros(f.block, 0.0f);
  const auto start = std::chrono::steady_clock::now();
  if (f.stop->load()) return;
  std::size_t pos = 0;
  for (std::uint64_t g = 1;; ++g) {
    if (pos < f.samples.size()) {
      std::size_t n = std::min(f.block, f.samples.size() - pos);
      on_audio_data(f.state, f.samples.data() + pos, n);
      pos += n;
    } else {
      on_audio_data(f.state, zeros.data(), zeros.size());
    }
    // Absolute schedule: a feeder that fell behind catches up without sleeping.
    // sleep_until resumes after a signal with the time left.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * g);
    if (f.stop->load()) return;
  }
}
}  // namespace

std::vector<float> decode_pcm16(const unsigned char* bytes, std::size_t n) {
  std::vector<float> out(n / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(static_cast<std::int16_t>(le16(bytes + 2 * i))) * 0x1p-15f;
  return out;
}

std::vector<float> decode_float32(const unsigned char* bytes, std::size_t n) {
  std::vector<float> out(n / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = le32(bytes + 4 * i);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

Expected<WavAudio> parse_wav(const std::vector<unsigned char>& bytes, const std::string& path) {
  const std::uint64_t len = bytes.size();
  const unsigned char* b = bytes.data();
  if (len < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
    return unexpected(path + " is not a WAV file");
  bool have_fmt = false;
  std::uint16_t tag = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  // 64-bit offsets: a chunk size near 4 GiB cannot wrap past the end check.
  std::uint64_t off = 12;
  for (;;) {
    if (len - off < 8) return unexpected(std::string("no data chunk in the WAV file"));
    const unsigned char* id = b + off;
    const std::uint64_t size = le32(b + off + 4);
    const std::uint64_t body = off + 8;
    if (size > len - body) return unexpected(std::string("truncated WAV chunk"));
    if (std::memcmp(id, "fmt ", 4) == 0 && size >= 16) {
      tag = le16(b + body);
      channels = le16(b + body + 2);
      rate = le32(b + body + 4);
      bits = le16(b + body + 14);
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt) return unexpected(std::string("WAV data before its format"));
      WavAudio w;
      if (tag == 1 && bits == 16)
        w.samples = decode_pcm16(b + body, size);
      else if (tag == 3 && bits == 32)
        w.samples = decode_float32(b + body, size);
      else
        return unexpected("unsupported WAV encoding (format " + std::to_string(tag) + ", " + std::to_string(bits) +
                          " bits)");
      if (rate == 0) return unexpected(std::string("WAV with a zero sample rate"));
      w.channels = channels == 0 ? 1 : channels;
      w.sample_rate = rate;
      return w;
    }
    off = body + size + (size & 1);
    if (off > len) off = len;  // a pad byte missing at the very end
  }
}

Expected<WavAudio> read_wav(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return unexpected(std::move(bytes.error()));
  return parse_wav(bytes.value(), path);
}

std::string lossy_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    std::size_t k = 1;
    if (len) {
      for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (len && k == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(1, k);
    }
  }
  return out;
}

Expected<Capture, AudioError> open_test_file(const std::string& path) {
  auto wav = read_wav(path);
  if (!wav) return unexpected(AudioError::open(wav.error()));
  auto [sender, receiver] = make_channel<std::vector<float>>();
  Flag alive = std::make_shared<std::atomic<bool>>(true);
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  const std::uint32_t rate = wav->sample_rate;
  const std::uint16_t channels = wav->channels;
  auto state = capture_state_new(rate, channels, std::move(sender));
  if (!state) return unexpected(std::move(state.error()));
  const double seconds = static_cast<double>(wav->samples.size()) / rate / channels;

  Feeder f;
  f.block = static_cast<std::size_t>(channels) * state->chunk;
  f.state = std::move(state.value());
  f.samples = std::move(wav->samples);
  f.stop = stop;
  try {
    std::thread(test_file_feeder, std::move(f)).detach();
  } catch (const std::system_error& e) {
    return unexpected(AudioError::open(e.code().message()));
  }
  std::string label = "test file " + lossy_utf8(path);
  fenro::log::info(kTarget, "microphone replaced by {}: {:.1f} s, {} Hz, {} ch", label, seconds, rate, channels);
  return Capture(std::move(receiver), nullptr, std::move(label), std::move(alive), std::move(stop), rate);
}

}  // namespace fenro::audio
