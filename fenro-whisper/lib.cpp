#include "fenro-whisper/lib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <system_error>
#include <thread>

#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"
#include "fenro-core/vad/speech.h"
#include "fenro-whisper/text.h"

namespace fenro::whisper {

namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // the bytes "lmgg"

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(std::string_view(path.native())); }

std::string system_error_text(int err) { return std::system_category().message(err); }

// Closes the descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Non-blocking, and a regular file only: a pipe at the model's path would
// hold the loading thread for ever, a device would never end.
Expected<int> open_model(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return unexpected("cannot open the model " + path_text(path) + ": " + system_error_text(err));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected("cannot open the model " + path_text(path) + ": not a regular file");
  }
  return fd;
}

std::string trimmed(std::string s) { return std::string(trim(s)); }

bool is_ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// ---- decode record ---------------------------------------------------------------

DecodeParams make_decode_params(const DecodeOptions& options, int threads, const char* language,
                                const char* prompt, const ProgressReceiver* progress) {
  DecodeParams p;
  std::memset(&p, 0, sizeof p);
  p.threads = threads;
  p.reserved = 0;
  p.suppress_blank = options.switch_3;
  p.no_context = options.switch_1;
  p.single_segment = options.switch_2;
  p.has_entropy_threshold = options.entropy_threshold.has_value() ? 1 : 0;
  p.has_logprob_threshold = options.logprob_threshold.has_value() ? 1 : 0;
  p.has_no_speech_threshold = options.no_speech_threshold.has_value() ? 1 : 0;
  p.temperature = options.temperature;
  p.temperature_step = options.fallback_count != 0 ? options.temperature_step : 0.0f;
  p.entropy_threshold = options.entropy_threshold.value_or(0.0f);
  p.logprob_threshold = options.logprob_threshold.value_or(0.0f);
  p.no_speech_threshold = options.no_speech_threshold.value_or(0.0f);
  p.language = language;
  p.prompt = prompt;
  p.progress = progress ? engine_progress : nullptr;
  p.progress_user_data = progress ? const_cast<ProgressReceiver*>(progress) : nullptr;
  return p;
}

void engine_progress(whisper_context*, whisper_state*, int percent, void* user_data) {
  if (!user_data) return;
  const auto* receiver = static_cast<const ProgressReceiver*>(user_data);
  if (!*receiver) return;
  const int clamped = std::clamp(percent, 0, 100);
  try {
    (*receiver)(static_cast<float>(clamped) / 100.0f);
  } catch (...) {
    // The engine calls from C; a receiver that throws only loses a report.
  }
}

// ---- model reader ------------------------------------------------------------------

ModelReader::ModelReader(int fd, std::size_t buffer_size) : buffer_(buffer_size), fd_(fd) {
  record_.context = this;
  record_.read = read_fn;
  record_.eof = eof_fn;
  record_.close = close_fn;
}

std::size_t ModelReader::fill_buffer() {
  pos_ = 0;
  fill_ = 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data(), buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    end_ = true;
    return 0;
  }
  fill_ = static_cast<std::size_t>(n);
  return fill_;
}

std::size_t ModelReader::read(void* destination, std::size_t size) {
  if (size == 0) return 0;
  auto* out = static_cast<unsigned char*>(destination);
  std::size_t done = 0;
  while (done < size) {
    if (pos_ < fill_) {
      const std::size_t n = std::min(size - done, fill_ - pos_);
      std::memcpy(out + done, buffer_.data() + pos_, n);
      pos_ += n;
      done += n;
      continue;
    }
    if (end_) break;
    if (size - done >= buffer_.size()) {
      // A large request with the buffer empty goes straight to the destination.
      ssize_t n;
      do {
        n = ::read(fd_, out + done, size - done);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        end_ = true;
        break;
      }
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (fill_buffer() == 0) break;
  }
  if (done < size) {
    std::memset(out + done, 0, size - done);
    end_ = true;
  }
  return done;
}

std::size_t ModelReader::read_fn(void* ctx, void* destination, std::size_t size) {
  return static_cast<ModelReader*>(ctx)->read(destination, size);
}

bool ModelReader::eof_fn(void* ctx) { return static_cast<ModelReader*>(ctx)->end_; }

void ModelReader::close_fn(void*) {
  // The file belongs to whoever opened it; it is closed after the load.
}

// ---- model files -------------------------------------------------------------------

Expected<Ok> check_model_file(const std::filesystem::path& path) {
  Expected<int> opened = open_model(path);
  if (!opened) return unexpected(opened.error());
  Fd fd{*opened};
  unsigned char magic[4];
  std::size_t got = 0;
  while (got < sizeof magic) {
    const ssize_t n = ::read(fd.fd, magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::uint32_t value = static_cast<std::uint32_t>(magic[0]) | static_cast<std::uint32_t>(magic[1]) << 8 |
                              static_cast<std::uint32_t>(magic[2]) << 16 | static_cast<std::uint32_t>(magic[3]) << 24;
  if (got < sizeof magic || value != kGgmlMagic) {
    return unexpected(path_text(path) + " is not a whisper.cpp GGML model");
  }
  return Ok{};
}

namespace {

// Reads a model file front to back, in 64 KiB pieces, and jumps over tensor
// data without reading it. Past the end it answers false.
class HeaderCursor {
 public:
  HeaderCursor(int fd, std::uint64_t size) : fd_(fd), size_(size), buffer_(1 << 16) {}
  std::uint64_t offset() const { return offset_; }
  std::uint64_t left() const { return size_ - offset_; }
  bool at_end() const { return offset_ >= size_; }

  bool read(void* out, std::size_t n) {
    if (n > left()) return false;
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (offset_ < buf_start_ || offset_ >= buf_start_ + buf_fill_) {
        if (!fill()) return false;
      }
      const std::size_t at = static_cast<std::size_t>(offset_ - buf_start_);
      const std::size_t take = std::min(n, buf_fill_ - at);
      std::memcpy(dst, buffer_.data() + at, take);
      dst += take;
      n -= take;
      offset_ += take;
    }
    return true;
  }
  bool i32(std::int32_t& v) { return read(&v, sizeof v); }
  bool u32(std::uint32_t& v) { return read(&v, sizeof v); }
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    offset_ += n;
    return true;
  }

 private:
  bool fill() {
    buf_start_ = offset_;
    buf_fill_ = 0;
    while (buf_fill_ == 0) {
      const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_fill_ = static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::vector<unsigned char> buffer_;
  std::uint64_t buf_start_ = 0;
  std::size_t buf_fill_ = 0;
};

// The weight types a speech model's tensors may hold, with the engine's block
// of values and its size in bytes.
struct WeightType {
  std::int32_t id;
  std::uint32_t block;
  std::uint32_t bytes;
};
constexpr WeightType kWeightTypes[] = {
    {0, 1, 4},      // F32
    {1, 1, 2},      // F16
    {2, 32, 18},    // Q4_0
    {3, 32, 20},    // Q4_1
    {6, 32, 22},    // Q5_0
    {7, 32, 24},    // Q5_1
    {8, 32, 34},    // Q8_0
    {10, 256, 84},  // Q2_K
    {11, 256, 110}, // Q3_K
    {12, 256, 144}, // Q4_K
    {13, 256, 176}, // Q5_K
    {14, 256, 210}, // Q6_K
    {30, 1, 2},     // BF16
};

const WeightType* weight_type(std::int32_t id) {
  for (const auto& t : kWeightTypes)
    if (t.id == id) return &t;
  return nullptr;
}

// The file type of the header (less its quantization version) to the type of
// the large matrices, as the engine maps it.
const WeightType* weight_type_of_file_type(std::int32_t ftype) {
  if (ftype < 0) return nullptr;
  switch (ftype % 1000) {
    case 0: return weight_type(0);
    case 1: return weight_type(1);
    case 2: return weight_type(2);
    case 3: return weight_type(3);
    case 7: return weight_type(8);
    case 8: return weight_type(6);
    case 9: return weight_type(7);
    case 10: return weight_type(10);
    case 11: return weight_type(11);
    case 12: return weight_type(12);
    case 13: return weight_type(13);
    case 14: return weight_type(14);
    case 24: return weight_type(30);
    default: return nullptr;
  }
}

__extension__ typedef unsigned __int128 Wide;

// Bytes of a tensor of `values` values of type t (a whole number of blocks).
Wide tensor_bytes(const WeightType& t, Wide values) { return values / t.block * t.bytes; }

// The engine's tokenizer knows the English vocabulary (51864 tokens) and the
// multilingual ones with 99 or 100 languages.
constexpr std::int32_t kVocabMin = 51864;
constexpr std::int32_t kVocabMax = 51866;
// The engine's spectrogram: 1 + 400 / 2 frequency bins per mel band.
constexpr std::int32_t kFilterBins = 201;

// Everything the engine's loader reads from the file and relies on, checked
// before it reads it: it asserts, overflows or reads without bound on values
// that a damaged file can hold. The reason in words, or nothing.
std::optional<std::string> speech_header_fault(HeaderCursor& in) {
  std::int32_t h[11];
  for (auto& v : h)
    if (!in.i32(v)) return "the file ends inside its header";
  const std::int32_t n_vocab = h[0], n_audio_ctx = h[1], n_audio_state = h[2], n_audio_head = h[3],
                     n_audio_layer = h[4], n_text_ctx = h[5], n_text_state = h[6], n_text_head = h[7],
                     n_text_layer = h[8], n_mels = h[9], ftype = h[10];
  if (n_vocab < kVocabMin || n_vocab > kVocabMax) return fmt::format("a vocabulary of {} tokens", n_vocab);
  const std::pair<const char*, std::int32_t> positive[] = {
      {"audio context", n_audio_ctx}, {"audio state", n_audio_state}, {"audio heads", n_audio_head},
      {"audio layers", n_audio_layer}, {"text context", n_text_ctx},  {"text state", n_text_state},
      {"text heads", n_text_head},     {"text layers", n_text_layer}, {"mel bands", n_mels}};
  for (const auto& [name, value] : positive)
    if (value <= 0) return fmt::format("{} {}", value, name);
  if (n_text_state != n_audio_state)
    return fmt::format("a text state of {} beside an audio state of {}", n_text_state, n_audio_state);
  if (n_audio_state % n_audio_head != 0 || n_text_state % n_text_head != 0)
    return "a state that does not divide among its attention heads";
  const WeightType* wtype = weight_type_of_file_type(ftype);
  if (!wtype) return fmt::format("an unknown weight type ({})", ftype);
  if (static_cast<std::uint32_t>(n_audio_state) % wtype->block != 0)
    return fmt::format("a state of {} that the weight type cannot hold", n_audio_state);
  const WeightType& f32 = *weight_type(0);
  const WeightType& vtype = wtype->id == 0 ? f32 : *weight_type(1);

  // The weights these dimensions call for, which the file must hold.
  const Wide as = static_cast<Wide>(n_audio_state), ts = as;
  const Wide audio_layer = 2 * tensor_bytes(f32, as) + tensor_bytes(*wtype, 4 * as * as) + tensor_bytes(f32, 4 * as) +
                           tensor_bytes(*wtype, 4 * as * as) + tensor_bytes(f32, as) + 2 * tensor_bytes(f32, as) +
                           4 * tensor_bytes(*wtype, as * as) + 3 * tensor_bytes(f32, as);
  const Wide text_layer = audio_layer + 2 * tensor_bytes(f32, ts) + 4 * tensor_bytes(*wtype, ts * ts) +
                          3 * tensor_bytes(f32, ts);
  const Wide weights = tensor_bytes(f32, as * static_cast<Wide>(n_audio_ctx)) +
                       tensor_bytes(vtype, 3 * static_cast<Wide>(n_mels) * as) + tensor_bytes(vtype, 3 * as * as) +
                       4 * tensor_bytes(f32, as) + static_cast<Wide>(n_audio_layer) * audio_layer +
                       tensor_bytes(f32, ts * static_cast<Wide>(n_text_ctx)) +
                       tensor_bytes(*wtype, ts * static_cast<Wide>(n_vocab)) + 2 * tensor_bytes(f32, ts) +
                       static_cast<Wide>(n_text_layer) * text_layer;
  if (weights > in.left()) return "dimensions whose weights are larger than the file";

  std::int32_t n_mel = 0, n_fft = 0;
  if (!in.i32(n_mel) || !in.i32(n_fft)) return "the file ends before its mel filters";
  if (n_mel != n_mels || n_fft != kFilterBins) return fmt::format("mel filters of {} by {}", n_mel, n_fft);
  if (!in.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4))
    return "the file ends inside its mel filters";

  std::int32_t n_tokens = 0;
  if (!in.i32(n_tokens)) return "the file ends before its vocabulary";
  if (n_tokens < 0 || n_tokens > n_vocab) return fmt::format("a vocabulary list of {} tokens", n_tokens);
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    std::uint32_t len = 0;
    if (!in.u32(len) || !in.skip(len)) return "the file ends inside its vocabulary";
  }

  const std::int64_t expected_tensors = 11 + 15 * static_cast<std::int64_t>(n_audio_layer) +
                                        24 * static_cast<std::int64_t>(n_text_layer);
  std::int64_t tensors = 0;
  while (!in.at_end()) {
    std::int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!in.i32(n_dims) || !in.i32(name_len) || !in.i32(ttype)) return "the file ends inside a tensor's header";
    if (n_dims < 1 || n_dims > 4) return fmt::format("a tensor of {} dimensions", n_dims);
    const WeightType* type = weight_type(ttype);
    if (!type) return fmt::format("a tensor of unknown type {}", ttype);
    std::int64_t values = 1;
    std::int32_t first = 0;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t ne = 0;
      if (!in.i32(ne)) return "the file ends inside a tensor's header";
      if (ne <= 0) return fmt::format("a tensor dimension of {}", ne);
      if (d == 0) first = ne;
      values *= ne;
      // The engine counts a tensor's values in 32 bits.
      if (values > INT32_MAX) return "a tensor of more values than the engine can count";
    }
    if (static_cast<std::uint32_t>(first) % type->block != 0) return "a tensor row that its type cannot hold";
    if (name_len <= 0 || name_len > 256) return fmt::format("a tensor name of {} bytes", name_len);
    if (!in.skip(static_cast<std::uint64_t>(name_len))) return "the file ends inside a tensor's name";
    const Wide data = tensor_bytes(*type, static_cast<Wide>(values));
    if (data > in.left()) return "the file ends inside a tensor's data";
    in.skip(static_cast<std::uint64_t>(data));
    if (++tensors > expected_tensors) break;
  }
  if (tensors != expected_tensors)
    return fmt::format("{} tensors where its dimensions call for {}", tensors, expected_tensors);
  return std::nullopt;
}

// The voice detector of the silero v5 layout, as the engine builds it: the
// header's values after the model type and version, and each tensor with its
// type and shape (ggml order, four dimensions).
constexpr std::int32_t kDetectorHeader[] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
struct DetectorTensor {
  const char* name;
  std::int32_t type;  // 0 F32, 1 F16
  std::int32_t ne[4];
};
constexpr DetectorTensor kDetectorTensors[] = {
    {"_model.stft.forward_basis_buffer", 1, {256, 1, 258, 1}},
    {"_model.encoder.0.reparam_conv.weight", 1, {3, 129, 128, 1}},
    {"_model.encoder.0.reparam_conv.bias", 0, {128, 1, 1, 1}},
    {"_model.encoder.1.reparam_conv.weight", 1, {3, 128, 64, 1}},
    {"_model.encoder.1.reparam_conv.bias", 0, {64, 1, 1, 1}},
    {"_model.encoder.2.reparam_conv.weight", 1, {3, 64, 64, 1}},
    {"_model.encoder.2.reparam_conv.bias", 0, {64, 1, 1, 1}},
    {"_model.encoder.3.reparam_conv.weight", 1, {3, 64, 128, 1}},
    {"_model.encoder.3.reparam_conv.bias", 0, {128, 1, 1, 1}},
    {"_model.decoder.rnn.weight_ih", 0, {128, 512, 1, 1}},
    {"_model.decoder.rnn.weight_hh", 0, {128, 512, 1, 1}},
    {"_model.decoder.rnn.bias_ih", 0, {512, 1, 1, 1}},
    {"_model.decoder.rnn.bias_hh", 0, {512, 1, 1, 1}},
    {"_model.decoder.decoder.2.weight", 1, {128, 1, 1, 1}},
    {"_model.decoder.decoder.2.bias", 0, {1, 1, 1, 1}},
};
constexpr std::size_t kDetectorTensorCount = sizeof kDetectorTensors / sizeof kDetectorTensors[0];
constexpr std::int32_t kLongestDetectorName = 64;

struct DetectorFault {
  bool other_layout = false;  // a header of another kind of file
  std::string what;
};

// Everything the engine's detector loader reads, checked before it reads it:
// a header of another layout, or the first record it would mishandle.
std::optional<DetectorFault> detector_fault(HeaderCursor& in) {
  const auto layout = [] { return DetectorFault{true, {}}; };
  const auto damaged = [](std::string what) { return DetectorFault{false, std::move(what)}; };
  std::int32_t type_len = 0;
  if (!in.i32(type_len) || type_len < 1 || type_len > 64 || !in.skip(static_cast<std::uint64_t>(type_len)))
    return layout();
  std::int32_t version[3];
  for (auto& v : version)
    if (!in.i32(v)) return layout();
  for (std::int32_t want : kDetectorHeader) {
    std::int32_t v = 0;
    if (!in.i32(v) || v != want) return layout();
  }

  bool seen[kDetectorTensorCount] = {};
  for (std::size_t record = 0; record < kDetectorTensorCount; ++record) {
    std::int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!in.i32(n_dims) || !in.i32(name_len) || !in.i32(ttype)) return damaged("the file ends inside a tensor's header");
    if (n_dims < 0 || n_dims > 4) return damaged(fmt::format("a tensor of {} dimensions", n_dims));
    std::int32_t ne[4] = {1, 1, 1, 1};
    for (std::int32_t d = 0; d < n_dims; ++d) {
      if (!in.i32(ne[d])) return damaged("the file ends inside a tensor's header");
    }
    if (name_len < 1 || name_len > kLongestDetectorName) return damaged(fmt::format("a tensor name of {} bytes", name_len));
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!in.read(name.data(), name.size())) return damaged("the file ends inside a tensor's name");
    std::size_t which = kDetectorTensorCount;
    for (std::size_t i = 0; i < kDetectorTensorCount; ++i)
      if (name == kDetectorTensors[i].name) which = i;
    if (which == kDetectorTensorCount) return damaged("a tensor the detector does not have");
    if (seen[which]) return damaged(fmt::format("the tensor {} twice", name));
    seen[which] = true;
    const DetectorTensor& want = kDetectorTensors[which];
    if (ttype != want.type) return damaged(fmt::format("the tensor {} of type {}", name, ttype));
    if (!std::equal(ne, ne + 4, want.ne))
      return damaged(fmt::format("the tensor {} in the shape {}x{}x{}x{}", name, ne[0], ne[1], ne[2], ne[3]));
    const std::uint64_t bytes = static_cast<std::uint64_t>(ne[0]) * static_cast<std::uint64_t>(ne[1]) *
                                static_cast<std::uint64_t>(ne[2]) * static_cast<std::uint64_t>(ne[3]) *
                                (want.type == 0 ? 4u : 2u);
    if (!in.skip(bytes)) return damaged("the file ends inside a tensor's data");
  }
  // The engine reads on as long as the file goes: one more record would be
  // read without any of the checks above.
  if (!in.at_end()) return damaged("more data after its last tensor");
  return std::nullopt;
}

// Whether the engine's failure text is about the file's content: whisper.cpp
// says "model file" or "invalid model" in each such text (an unknown tensor,
// a tensor of the wrong shape or size, a missing tensor, a bad magic or
// weight type), the library says so of a detector of another layout. Memory,
// backends and devices fail in other words.
bool engine_refused_the_file(std::string_view engine_error) {
  return engine_error.find("model file") != std::string_view::npos ||
         engine_error.find("invalid model") != std::string_view::npos ||
         engine_error.find("not a voice detector") != std::string_view::npos;
}

// Opens the file for a header check; the size is the file's length.
Expected<std::pair<int, std::uint64_t>> open_for_check(const std::filesystem::path& path) {
  Expected<int> opened = open_model(path);
  if (!opened) return unexpected(opened.error());
  struct stat st;
  if (::fstat(*opened, &st) != 0) {
    const int err = errno;
    ::close(*opened);
    return unexpected("cannot open the model " + path_text(path) + ": " + system_error_text(err));
  }
  return std::make_pair(*opened, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const LoadError& error) { return out << error.text; }

Expected<Ok> check_detector_file(const std::filesystem::path& path) {
  if (Expected<Ok> checked = check_model_file(path); !checked) return unexpected(checked.error());
  auto opened = open_for_check(path);
  if (!opened) return unexpected(opened.error());
  Fd fd{opened->first};
  HeaderCursor in(fd.fd, opened->second);
  if (!in.skip(4)) return unexpected(path_text(path) + " is not a whisper.cpp GGML model");
  if (std::optional<DetectorFault> fault = detector_fault(in)) {
    if (fault->other_layout) return unexpected(path_text(path) + " is not a voice detector of the silero v5 layout");
    return unexpected(path_text(path) + " is damaged: its header gives " + fault->what);
  }
  return Ok{};
}

Expected<Ok> check_speech_model_file(const std::filesystem::path& path) {
  if (Expected<Ok> checked = check_model_file(path); !checked) return unexpected(checked.error());
  Expected<int> opened = open_model(path);
  if (!opened) return unexpected(opened.error());
  Fd fd{*opened};
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return unexpected("cannot open the model " + path_text(path) + ": " + system_error_text(errno));
  HeaderCursor in(fd.fd, static_cast<std::uint64_t>(st.st_size));
  if (!in.skip(4)) return unexpected(path_text(path) + " is not a whisper.cpp GGML model");
  if (std::optional<std::string> fault = speech_header_fault(in))
    return unexpected(path_text(path) + " is damaged: its header gives " + *fault);
  return Ok{};
}

namespace {

// A file that cannot be opened says nothing about its content; one that
// opens and fails `check` is to blame.
Expected<Ok, LoadError> check_file(const std::filesystem::path& path, Expected<Ok> (*check)(const std::filesystem::path&)) {
  Expected<int> opened = open_model(path);
  if (!opened) return unexpected(LoadError{opened.error(), false});
  ::close(*opened);
  if (Expected<Ok> checked = check(path); !checked) return unexpected(LoadError{checked.error(), true});
  return Ok{};
}

Expected<whisper_context*, LoadError> load_model_blamed(const EngineLibrary& lib, const std::filesystem::path& path,
                                                        bool use_gpu, int device) {
  Expected<int> opened = open_model(path);
  if (!opened) return unexpected(LoadError{opened.error(), false});
  whisper_context* ctx;
  {
    Fd fd{*opened};
    ModelReader reader(fd.fd);
    ctx = lib.init(reader.record(), use_gpu ? 1 : 0, 1, device);
  }
  if (!ctx) {
    const std::string why = last_error(lib);
    return unexpected(
        LoadError{trimmed("whisper.cpp could not load " + path_text(path) + " " + why), engine_refused_the_file(why)});
  }
  return ctx;
}

}  // namespace

Expected<whisper_context*> load_model(const EngineLibrary& lib, const std::filesystem::path& path, bool use_gpu,
                                    int device) {
  Expected<whisper_context*, LoadError> ctx = load_model_blamed(lib, path, use_gpu, device);
  if (!ctx) return unexpected(std::move(ctx.error().text));
  return *ctx;
}

Expected<whisper_vad_context*, LoadError> load_detector(const EngineLibrary& lib, const std::filesystem::path& path) {
  if (Expected<Ok, LoadError> checked = check_file(path, check_detector_file); !checked)
    return unexpected(std::move(checked.error()));
  Expected<int> opened = open_model(path);
  if (!opened) return unexpected(LoadError{opened.error(), false});
  whisper_vad_context* ctx;
  {
    Fd fd{*opened};
    ModelReader reader(fd.fd);
    ctx = lib.vad_init(reader.record(), 1);
  }
  if (!ctx) {
    const std::string why = last_error(lib);
    return unexpected(LoadError{trimmed("whisper.cpp could not load the voice detector " + path_text(path) + " " + why),
                                engine_refused_the_file(why)});
  }
  return ctx;
}

// ---- threads ----------------------------------------------------------------------

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

int recognition_threads(unsigned available) {
  if (available == 0) return 4;
  return static_cast<int>(std::min(available, 8u));
}

// ---- engine context ----------------------------------------------------------------

struct EngineContext::Native {
  const EngineLibrary* lib;
  // ctx is used by one call at a time: the one that set `busy`. A waiting
  // call whose stop is requested gives up its wait at once.
  std::mutex engine_mu;  // guards busy
  std::condition_variable_any engine_free;
  bool busy = false;
  whisper_context* ctx;
  std::mutex detector_mu;  // guards detector
  whisper_vad_context* detector = nullptr;

  Native(const EngineLibrary* l, whisper_context* c) : lib(l), ctx(c) {}
  ~Native() {
    if (ctx) lib->free(ctx);
    if (detector) lib->vad_free(detector);
  }
};

EngineContext::EngineContext(const EngineLibrary& lib, whisper_context* ctx, std::string label, int threads)
    : native_(std::make_shared<Native>(&lib, ctx)), label_(std::move(label)), threads_(threads) {}

EngineContext::~EngineContext() = default;

void EngineContext::attach_detector(whisper_vad_context* detector) {
  whisper_vad_context* old;
  {
    std::lock_guard lock(native_->detector_mu);
    old = native_->detector;
    native_->detector = detector;
  }
  if (old) native_->lib->vad_free(old);
}

bool EngineContext::has_detector() const {
  std::lock_guard lock(native_->detector_mu);
  return native_->detector != nullptr;
}

namespace {

// The engine's stop function: user_data is the call's std::stop_token.
bool stop_requested(void* user_data) { return static_cast<const std::stop_token*>(user_data)->stop_requested(); }

// The hold of the engine by one call; released on every path.
class EngineHold {
 public:
  EngineHold(std::mutex& mu, std::condition_variable_any& free, bool& busy, const std::stop_token& stop)
      : mu_(mu), free_(free), busy_(busy) {
    std::unique_lock lock(mu_);
    held_ = free_.wait(lock, stop, [&] { return !busy_; });
    if (held_) busy_ = true;
  }
  ~EngineHold() {
    if (!held_) return;
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    free_.notify_all();
  }
  EngineHold(const EngineHold&) = delete;
  EngineHold& operator=(const EngineHold&) = delete;
  bool held() const { return held_; }

 private:
  std::mutex& mu_;
  std::condition_variable_any& free_;
  bool& busy_;
  bool held_ = false;
};

}  // namespace

// Both operations run on the callers' threads: nothing may escape them.
TranscribeResult EngineContext::transcribe(std::span<const float> samples, const DecodeOptions& options,
                                           ProgressReceiver progress, std::stop_token stop) {
  try {
    return run_transcribe(samples, options, std::move(progress), stop);
  } catch (const std::exception& e) {
    return EngineError{std::string("recognition failed: ") + e.what()};
  } catch (...) {
    return EngineError{"recognition failed"};
  }
}

std::optional<std::vector<SpeechSegment>> EngineContext::speech_probabilities(std::span<const float> samples) {
  try {
    return run_speech_probabilities(samples);
  } catch (...) {
    return std::nullopt;
  }
}

TranscribeResult EngineContext::run_transcribe(std::span<const float> samples, const DecodeOptions& options,
                                               ProgressReceiver progress, const std::stop_token& stop) {
  // Held for the whole call: the contexts outlive this call even if every
  // handle to the engine is dropped meanwhile.
  const std::shared_ptr<Native> native = native_;
  const EngineLibrary& lib = *native->lib;

  if (samples.empty()) {
    Transcript t;
    t.language = options.language;
    t.seconds = 0.0;
    return t;
  }
  for (float s : samples) {
    if (!std::isfinite(s)) return EngineError{"the audio contains invalid samples"};
  }
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return EngineError{"the audio is too long"};

  std::string language = "auto";
  if (options.language && !trim(*options.language).empty()) {
    std::string code(trim(*options.language));
    for (char& c : code) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool shaped = (code.size() == 2 || code.size() == 3) &&
                        std::all_of(code.begin(), code.end(), is_ascii_lower_letter);
    if (!shaped || lib.lang_id(code.c_str()) < 0) {
      return EngineError{"the language \"" + code + "\" is not supported by the speech model"};
    }
    language = code;
  }

  const char* prompt = nullptr;
  if (options.prompt && !options.prompt->empty()) {
    if (options.prompt->find('\0') != std::string::npos) return EngineError{"the prompt contains a NUL character"};
    prompt = options.prompt->c_str();
  }

  const ProgressReceiver* receiver = progress ? &progress : nullptr;
  const DecodeParams params = make_decode_params(options, threads_, language.c_str(), prompt, receiver);

  std::string whole;
  std::vector<Segment> segments;
  int lang = -1;
  double computed = 0.0;
  bool encoded = true;
  {
    EngineHold hold(native->engine_mu, native->engine_free, native->busy, stop);
    if (!hold.held()) return EngineError{std::string(kRecognitionStoppedText)};
    // The call's cost starts once it has the engine: the wait for another
    // call is not this call's.
    const auto started = std::chrono::steady_clock::now();
    const auto spent = [&started] {
      return std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    };
    // The computation runs on a thread of its own that ends with it. The
    // processor backend computes with an OpenMP team, and libgomp keeps a
    // team attached to the thread that started it for as long as that
    // thread lives. A caller that lives on (a main thread, a worker) would
    // keep its idle team beside the next call's; with more OpenMP threads
    // than processors, libgomp stops spinning at its barriers and sleeps in
    // the kernel at each of the thousands of barriers of a pass instead
    // (nine times the voluntary context switches of a call, measured).
    // Ending the thread ends its team before the next call starts one.
    int status = -1;
    std::string error;
    // The engine's timings tell afterwards whether this call ran the encoder.
    lib.reset_timings(native->ctx);
    try {
      std::thread computation([&] {
        set_current_thread_name(kEngineThreadName);
        status = lib.full_stoppable(native->ctx, &params, samples.data(), static_cast<int>(samples.size()),
                                    stop.stop_possible() ? stop_requested : nullptr,
                                    const_cast<std::stop_token*>(&stop));
        // The library's error text belongs to the thread that made the call.
        try {
          if (status != 0 && status != FENRO_FULL_STOPPED) error = last_error(lib);
        } catch (...) {
        }
      });
      computation.join();
    } catch (const std::system_error&) {
      return EngineError{"could not start the speech engine's thread", spent()};
    }
    if (status == FENRO_FULL_STOPPED) return EngineError{std::string(kRecognitionStoppedText), spent()};
    if (status != 0) {
      return EngineError{trimmed("whisper.cpp returned status " + std::to_string(status) + " " + error), spent()};
    }
    const int n = lib.full_n_segments(native->ctx);
    for (int i = 0; i < n; ++i) {
      const char* bytes = lib.full_get_segment_text(native->ctx, i);
      Segment seg;
      if (bytes) {
        whole += bytes;
        seg.text = std::string(trim(lossy_utf8(bytes)));
      }
      seg.start = static_cast<double>(lib.full_get_segment_t0(native->ctx, i)) / 100.0;
      seg.end = static_cast<double>(lib.full_get_segment_t1(native->ctx, i)) / 100.0;
      seg.no_speech_prob = lib.full_get_segment_no_speech_prob(native->ctx, i);
      seg.logprob = lib.segment_logprob(native->ctx, i);
      segments.push_back(std::move(seg));
    }
    lang = lib.full_lang_id(native->ctx);
    computed = spent();
    // No encoder time: the call reused the encoding kept from the call
    // before on the same audio, or its audio was too short to encode.
    if (EngineTimings* timings = lib.get_timings(native->ctx)) {
      encoded = timings->encode_ms > 0.0f;
      delete timings;
    }
  }
  std::optional<std::string> detected;
  if (lang >= 0) {
    if (const char* code = lib.lang_str(lang)) detected = lossy_utf8(code);
  }
  if (receiver) engine_progress(nullptr, nullptr, 100, const_cast<ProgressReceiver*>(receiver));

  Transcript t;
  t.text = std::string(trim(lossy_utf8(whole)));
  t.segments = std::move(segments);
  t.language = detected ? detected : options.language;
  t.seconds = computed;
  t.encoded = encoded;
  return t;
}

std::optional<std::vector<SpeechSegment>> EngineContext::run_speech_probabilities(std::span<const float> samples) {
  const std::shared_ptr<Native> native = native_;
  const EngineLibrary& lib = *native->lib;
  std::lock_guard lock(native->detector_mu);
  if (!native->detector) return std::nullopt;
  if (samples.size() < 512) return std::vector<SpeechSegment>{};
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  for (float s : samples) {
    if (!std::isfinite(s)) return std::nullopt;
  }
  std::vector<float> probs((samples.size() + 511) / 512, 0.0f);
  const int got = lib.vad_probs(native->detector, samples.data(), static_cast<int>(samples.size()), probs.data(),
                                static_cast<int>(probs.size()));
  if (got < 0) {
    log::warn(kLogTarget, "the voice detector failed {}", last_error(lib));
    return std::nullopt;
  }
  const std::size_t used = std::min(probs.size(), static_cast<std::size_t>(got));
  return vad::speech_segments(std::span<const float>(probs.data(), used));
}

// ---- create_engine ----------------------------------------------------------------

Expected<std::shared_ptr<EngineContext>, LoadError> create_engine(const EngineLibrary& lib,
                                                                const std::filesystem::path& path, bool cpu_only) {
  if (lib.decode_params_size() != static_cast<int>(sizeof(DecodeParams))) {
    return unexpected(LoadError{"the speech engine library does not match this build", false});
  }
  // The engine's loader asserts or reads without bound on some damaged
  // headers: it only ever sees a file whose header it accepts.
  if (Expected<Ok, LoadError> checked = check_file(path, check_speech_model_file); !checked)
    return unexpected(std::move(checked.error()));
  return detail::create_engine_on(lib, engine_setup(lib), path, cpu_only);
}

Expected<std::shared_ptr<EngineContext>, LoadError> detail::create_engine_on(const EngineLibrary& lib,
                                                                           const EngineSetup& setup,
                                                                           const std::filesystem::path& path,
                                                                           bool cpu_only) {
  const bool has_cpu = std::any_of(setup.devices.begin(), setup.devices.end(),
                                   [](const Device& d) { return d.device_type == DeviceType::Cpu; });
  if (!has_cpu) {
    return unexpected(LoadError{
        "the speech engine's libraries (ggml-cpu) are missing next to the program; reinstall the app", false});
  }
  if (Expected<Ok, LoadError> checked = check_file(path, check_model_file); !checked)
    return unexpected(std::move(checked.error()));
  const int threads = recognition_threads(available_processors());

  if (!cpu_only) {
    if (std::optional<Device> gpu = choose_graphics_device(setup.devices)) {
      const std::string label = device_label(*gpu);
      if (!lib.device_probe(gpu->index)) {
        log::warn(kLogTarget, "{} could not be initialized; using the CPU", label);
      } else {
        Expected<whisper_context*> ctx = load_model(lib, path, true, gpu->index);
        if (ctx) {
          log::info(kLogTarget, "speech model loaded on {}, {} threads", label, threads);
          return std::make_shared<EngineContext>(lib, *ctx, label, threads);
        }
        log::warn(kLogTarget, "the model did not load on {} ({}); using the CPU", label, ctx.error());
      }
    } else {
      log::info(kLogTarget, "no GPU device is available; using the CPU");
    }
  }

  Expected<whisper_context*, LoadError> ctx = load_model_blamed(lib, path, false, 0);
  if (!ctx) return unexpected(std::move(ctx.error()));
  const std::string label = cpu_label(setup.cpu_level);
  log::info(kLogTarget, "speech model loaded on {}, {} threads", label, threads);
  return std::make_shared<EngineContext>(lib, *ctx, label, threads);
}

Expected<std::shared_ptr<EngineContext>, LoadError> create_engine(const std::filesystem::path& path, bool cpu_only) {
  Expected<const EngineLibrary*> lib = engine_library();
  if (!lib) return unexpected(LoadError{lib.error(), false});
  return create_engine(**lib, path, cpu_only);
}

}  // namespace fenro::whisper
