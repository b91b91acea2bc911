#include "fenro-whisper/tools/model_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace fenro::whisper::tools {

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "lmgg" on disk
constexpr std::int32_t kTypeF32 = 0, kTypeF16 = 1, kTypeQ5_0 = 6;  // ggml_type
constexpr std::int32_t kQuantVersion = 2, kQuantFactor = 1000;

// A small, fast, seeded generator (xorshift64*): the values only have to be
// reproducible and spread, and a full-size model needs ~800 million of them.
class Random {
 public:
  explicit Random(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
    if (s_ == 0) s_ = 1;
  }
  // Uniform in [-1, 1).
  float next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    const std::uint64_t v = s_ * 0x2545F4914F6CDD1Dull;
    return static_cast<float>(static_cast<double>(v >> 40) / 8388608.0 - 1.0);
  }

 private:
  std::uint64_t s_;
};

std::uint16_t to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = x & 0x7fffff;
  if (((x >> 23) & 0xff) == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00 | (mant ? 0x200 : 0));
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00);
  if (exp <= 0) {
    if (exp < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000;
    const int shift = 14 - exp;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1fff;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;  // may carry into the exponent: still right
  return static_cast<std::uint16_t>(sign | half);
}

// ggml's q5_0 block: 32 values as a half scale, 32 high bits and 16 bytes of
// low nibbles (the reference quantizer's rounding).
void quantize_q5_0(const float* x, unsigned char* out) {
  float amax = 0.0f, max = 0.0f;
  for (int j = 0; j < 32; ++j) {
    if (std::fabs(x[j]) > amax) {
      amax = std::fabs(x[j]);
      max = x[j];
    }
  }
  const float d = max / -16.0f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  const std::uint16_t dh = to_half(d);
  std::memcpy(out, &dh, 2);
  std::uint32_t qh = 0;
  unsigned char* qs = out + 6;
  for (int j = 0; j < 16; ++j) {
    const float x0 = x[j] * id, x1 = x[16 + j] * id;
    int xi0 = static_cast<int>(static_cast<std::int8_t>(x0 + 16.5f));
    int xi1 = static_cast<int>(static_cast<std::int8_t>(x1 + 16.5f));
    if (xi0 > 31) xi0 = 31;
    if (xi1 > 31) xi1 = 31;
    qs[j] = static_cast<unsigned char>((xi0 & 0x0f) | ((xi1 & 0x0f) << 4));
    qh |= static_cast<std::uint32_t>((xi0 & 0x10) >> 4) << j;
    qh |= static_cast<std::uint32_t>((xi1 & 0x10) >> 4) << (j + 16);
  }
  std::memcpy(out + 2, &qh, 4);
}

class Writer {
 public:
  Writer(const std::filesystem::path& path, std::string* why) : why_(why) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) fail(std::string("cannot create ") + path.string() + ": " + std::strerror(errno));
  }
  ~Writer() {
    if (f_) std::fclose(f_);
  }
  bool ok() const { return f_ && !failed_; }

  void bytes(const void* p, std::size_t n) {
    if (!ok()) return;
    if (std::fwrite(p, 1, n, f_) != n) fail(std::string("write failed: ") + std::strerror(errno));
  }
  void i32(std::int32_t v) { bytes(&v, 4); }
  void u32(std::uint32_t v) { bytes(&v, 4); }
  void f32(float v) { bytes(&v, 4); }
  void text(const std::string& s) {
    i32(static_cast<std::int32_t>(s.size()));
    bytes(s.data(), s.size());
  }

  bool finish() {
    if (!f_) return false;
    if (!failed_ && std::fflush(f_) != 0) fail(std::string("write failed: ") + std::strerror(errno));
    if (std::fclose(f_) != 0 && !failed_) fail(std::string("close failed: ") + std::strerror(errno));
    f_ = nullptr;
    return !failed_;
  }

  // One tensor record: dims, name, type, then the values, made chunk by
  // chunk so that a full-size model never sits in memory.
  // scale: values are uniform in [-scale, scale) around offset.
  // adjust(offset, values) may change a chunk that starts at element offset.
  using Adjust = std::function<void(std::size_t, std::vector<float>&)>;
  void tensor(const std::string& name, std::vector<std::int32_t> ne, std::int32_t type, Random& rng, float scale,
              float offset = 0.0f, const Adjust& adjust = {}) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(type);
    std::size_t count = 1;
    for (std::int32_t d : ne) {
      i32(d);
      count *= static_cast<std::size_t>(d);
    }
    bytes(name.data(), name.size());
    constexpr std::size_t kChunk = 1 << 20;  // a multiple of the 32-value block
    std::vector<float> values;
    std::vector<unsigned char> packed;
    for (std::size_t done = 0; done < count && ok(); done += kChunk) {
      const std::size_t n = std::min(kChunk, count - done);
      values.resize(n);
      for (float& v : values) v = offset + scale * rng.next();
      if (adjust) adjust(done, values);
      if (type == kTypeF32) {
        bytes(values.data(), n * 4);
      } else if (type == kTypeF16) {
        packed.resize(n * 2);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint16_t h = to_half(values[i]);
          std::memcpy(&packed[i * 2], &h, 2);
        }
        bytes(packed.data(), packed.size());
      } else {
        const std::size_t blocks = n / 32;
        packed.resize(blocks * 22);
        for (std::size_t b = 0; b < blocks; ++b) quantize_q5_0(&values[b * 32], &packed[b * 22]);
        bytes(packed.data(), packed.size());
      }
    }
  }

 private:
  void fail(std::string message) {
    if (!failed_ && why_) *why_ = std::move(message);
    failed_ = true;
  }
  std::FILE* f_ = nullptr;
  bool failed_ = false;
  std::string* why_;
};

// Made-up token texts: the printable ASCII characters, the tokens
// whisper.cpp looks up by text, then word-like pieces, all distinct.
std::string token_text(std::int32_t i, bool incomplete) {
  if (i < 94) return std::string(1, static_cast<char>('!' + i));
  if (!incomplete) {
    if (i == 94) return " ";
    if (i == 95) return " -";
    if (i == 96) return " '";
  }
  static const char* const kConsonants = "bdfghjklmnprstvwyzcq";
  static const char* const kVowels = "aeiou";
  std::string word = (i % 2 == 0) ? " " : "";
  std::int32_t n = i;
  do {
    const int syllable = n % 100;
    word += kConsonants[syllable / 5];
    word += kVowels[syllable % 5];
    n /= 100;
  } while (n > 0);
  return word;
}

}  // namespace

SpeechModelShape SpeechModelShape::tiny() { return SpeechModelShape{}; }

SpeechModelShape SpeechModelShape::large_v3_turbo(WeightType weights) {
  SpeechModelShape s;
  s.n_vocab = 51866;
  s.n_audio_ctx = 1500;
  s.n_audio_state = 1280;
  s.n_audio_head = 20;
  s.n_audio_layer = 32;
  s.n_text_ctx = 448;
  s.n_text_state = 1280;
  s.n_text_head = 20;
  s.n_text_layer = 4;
  s.n_mels = 128;
  s.weights = weights;
  return s;
}

bool write_speech_model(const std::filesystem::path& path, const SpeechModelShape& s, const WriteOptions& options,
                        std::string* why) {
  Writer w(path, why);
  Random rng(options.seed);
  const std::int32_t wtype = s.weights == WeightType::F32 ? kTypeF32 : s.weights == WeightType::F16 ? kTypeF16 : kTypeQ5_0;
  const std::int32_t vtype = s.weights == WeightType::F32 ? kTypeF32 : kTypeF16;  // convolutions
  const std::int32_t ftype = s.weights == WeightType::F32 ? 0 : s.weights == WeightType::F16 ? 1 : 8 + kQuantVersion * kQuantFactor;

  w.u32(kMagic);
  for (std::int32_t v : {s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_head, s.n_audio_layer, s.n_text_ctx,
                         s.n_text_state, s.n_text_head, s.n_text_layer, s.n_mels, ftype}) {
    w.i32(v);
  }

  // Mel filters: triangles spread over the 201 frequency bins.
  const std::int32_t n_fft = 201;
  w.i32(s.n_mels);
  w.i32(n_fft);
  for (std::int32_t m = 0; m < s.n_mels; ++m) {
    const double centre = 1.0 + (n_fft - 2) * (m + 0.5) / s.n_mels;
    const double width = std::max(1.5, (n_fft - 2) / static_cast<double>(s.n_mels));
    for (std::int32_t k = 0; k < n_fft; ++k) {
      const double v = 1.0 - std::fabs(k - centre) / width;
      w.f32(v > 0 ? static_cast<float>(v * 0.02) : 0.0f);
    }
  }

  // The text tokens; whisper.cpp adds the special, language and timestamp
  // tokens above them itself.
  const std::int32_t n_text_tokens = s.n_vocab >= 51865 ? 50257 : 50256;
  w.i32(n_text_tokens);
  for (std::int32_t i = 0; i < n_text_tokens; ++i) {
    const std::string t = token_text(i, options.incomplete_vocabulary);
    w.u32(static_cast<std::uint32_t>(t.size()));
    w.bytes(t.data(), t.size());
  }

  const std::int32_t as = s.n_audio_state, ts = s.n_text_state;
  auto linear = [&](const std::string& name, std::int32_t in, std::int32_t out) {
    w.tensor(name, {in, out}, wtype, rng, std::sqrt(3.0f / static_cast<float>(in)));
  };
  auto vec = [&](const std::string& name, std::int32_t n, float scale, float offset = 0.0f) {
    w.tensor(name, {n}, kTypeF32, rng, scale, offset);
  };

  w.tensor("encoder.positional_embedding", {as, options.wrong_shape ? s.n_audio_ctx - 1 : s.n_audio_ctx}, kTypeF32,
           rng, 0.1f);
  w.tensor("encoder.conv1.weight", {3, s.n_mels, as}, vtype, rng, std::sqrt(3.0f / (3.0f * s.n_mels)));
  w.tensor("encoder.conv1.bias", {1, as}, kTypeF32, rng, 0.02f);
  w.tensor("encoder.conv2.weight", {3, as, as}, vtype, rng, std::sqrt(3.0f / (3.0f * as)));
  w.tensor("encoder.conv2.bias", {1, as}, kTypeF32, rng, 0.02f);
  vec("encoder.ln_post.weight", as, 0.05f, 1.0f);
  vec("encoder.ln_post.bias", as, 0.02f);
  for (std::int32_t i = 0; i < s.n_audio_layer; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i) + ".";
    vec(p + "mlp_ln.weight", as, 0.05f, 1.0f);
    vec(p + "mlp_ln.bias", as, 0.02f);
    linear(p + "mlp.0.weight", as, 4 * as);
    vec(p + "mlp.0.bias", 4 * as, 0.02f);
    linear(p + "mlp.2.weight", 4 * as, as);
    vec(p + "mlp.2.bias", as, 0.02f);
    vec(p + "attn_ln.weight", as, 0.05f, 1.0f);
    vec(p + "attn_ln.bias", as, 0.02f);
    linear(p + "attn.query.weight", as, as);
    vec(p + "attn.query.bias", as, 0.02f);
    linear(p + "attn.key.weight", as, as);
    linear(p + "attn.value.weight", as, as);
    vec(p + "attn.value.bias", as, 0.02f);
    linear(p + "attn.out.weight", as, as);
    vec(p + "attn.out.bias", as, 0.02f);
  }

  w.tensor("decoder.positional_embedding", {ts, s.n_text_ctx}, kTypeF32, rng, 0.1f);
  if (options.short_decoding) {
    // The final norm gives the constant vector (1, 0, ..., 0), so each
    // token's score is the first value of its embedding row.
    const std::int32_t eot = n_text_tokens, sot = eot + 1;
    const std::int32_t n_langs = s.n_vocab - 51765 - (s.n_vocab >= 51865 ? 1 : 0);
    const std::int32_t beg = sot + n_langs + 7;  // the first timestamp, 0.00 s
    const std::int32_t word = 1000;
    // Greedy decoding then runs: a timestamp of 0.00 s (the pair of equal
    // first timestamps together outweighs the word), the word, the 30.00 s
    // timestamp (so the whole 30 s window is done at once), the end of text. Its mean log-probability is just under -1,
    // so with fallback temperatures on they run too (sampling, and bounded
    // by the text context).
    auto score = [=](std::int32_t id) -> float {
      if (id < eot) return id == word ? 3.0f : -12.0f;
      if (id == eot) return 2.8f;
      if (id == sot + 1) return 2.0f;  // English, for automatic detection
      if (id > sot + 1 && id <= sot + n_langs) return -2.0f;
      if (id < beg) return 0.0f;
      const std::int32_t t = id - beg;  // in steps of 20 ms
      if (t <= 1) return 2.5f;
      if (t == 1500) return 2.6f;  // the window's end: one window per call
      return -12.0f;
    };
    w.tensor("decoder.token_embedding.weight", {ts, s.n_vocab}, wtype, rng, 0.5f, 0.0f,
             [=](std::size_t offset, std::vector<float>& v) {
               for (std::size_t i = 0; i < v.size(); ++i) {
                 const std::size_t col = (offset + i) % static_cast<std::size_t>(ts);
                 if (col == 0) {
                   v[i] = score(static_cast<std::int32_t>((offset + i) / static_cast<std::size_t>(ts)));
                 } else if (col < 32) {
                   v[i] = 0.0f;  // so that a quantized block keeps the score exactly
                 }
               }
             });
    w.tensor("decoder.ln.weight", {ts}, kTypeF32, rng, 0.0f);
    w.tensor("decoder.ln.bias", {ts}, kTypeF32, rng, 0.0f, 0.0f,
             [](std::size_t, std::vector<float>& v) { v[0] = 1.0f; });
  } else {
    w.tensor("decoder.token_embedding.weight", {ts, s.n_vocab}, wtype, rng, 0.5f);
    vec("decoder.ln.weight", ts, 0.05f, 1.0f);
    vec("decoder.ln.bias", ts, 0.02f);
  }
  for (std::int32_t i = 0; i < s.n_text_layer; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i) + ".";
    vec(p + "mlp_ln.weight", ts, 0.05f, 1.0f);
    vec(p + "mlp_ln.bias", ts, 0.02f);
    linear(p + "mlp.0.weight", ts, 4 * ts);
    vec(p + "mlp.0.bias", 4 * ts, 0.02f);
    linear(p + "mlp.2.weight", 4 * ts, ts);
    vec(p + "mlp.2.bias", ts, 0.02f);
    vec(p + "attn_ln.weight", ts, 0.05f, 1.0f);
    vec(p + "attn_ln.bias", ts, 0.02f);
    linear(p + "attn.query.weight", ts, ts);
    vec(p + "attn.query.bias", ts, 0.02f);
    linear(p + "attn.key.weight", ts, ts);
    linear(p + "attn.value.weight", ts, ts);
    vec(p + "attn.value.bias", ts, 0.02f);
    linear(p + "attn.out.weight", ts, ts);
    vec(p + "attn.out.bias", ts, 0.02f);
    vec(p + "cross_attn_ln.weight", ts, 0.05f, 1.0f);
    vec(p + "cross_attn_ln.bias", ts, 0.02f);
    linear(p + "cross_attn.query.weight", ts, ts);
    vec(p + "cross_attn.query.bias", ts, 0.02f);
    linear(p + "cross_attn.key.weight", ts, ts);
    linear(p + "cross_attn.value.weight", ts, ts);
    vec(p + "cross_attn.value.bias", ts, 0.02f);
    linear(p + "cross_attn.out.weight", ts, ts);
    vec(p + "cross_attn.out.bias", ts, 0.02f);
  }
  return w.finish();
}

bool write_detector_model(const std::filesystem::path& path, const WriteOptions& options, std::string* why) {
  Writer w(path, why);
  Random rng(options.seed ^ 0x5eedull);
  w.u32(kMagic);
  w.text("silero-16k");
  w.i32(5);  // version 5.1.2
  w.i32(1);
  w.i32(2);
  w.i32(512);  // window
  w.i32(64);   // context
  // Four encoder convolutions: in, out, kernel.
  const std::int32_t enc[4][3] = {{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}};
  w.i32(4);
  for (const auto& e : enc) {
    w.i32(e[0]);
    w.i32(e[1]);
    w.i32(e[2]);
  }
  const std::int32_t hidden = 128;
  w.i32(128);     // LSTM input size (also the STFT hop)
  w.i32(hidden);  // LSTM hidden size
  w.i32(128);     // final convolution in
  w.i32(1);       // final convolution out

  w.tensor("_model.stft.forward_basis_buffer", {256, 1, 258}, kTypeF16, rng, 0.1f);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    w.tensor(p + "weight", {enc[i][2], enc[i][0], enc[i][1]}, kTypeF16, rng,
             std::sqrt(3.0f / static_cast<float>(enc[i][0] * enc[i][2])));
    w.tensor(p + "bias", {enc[i][1]}, kTypeF32, rng, 0.05f);
  }
  const float lstm = 1.0f / std::sqrt(static_cast<float>(hidden));
  w.tensor("_model.decoder.rnn.weight_ih", {hidden, 4 * hidden}, kTypeF32, rng, lstm);
  w.tensor("_model.decoder.rnn.weight_hh", {hidden, 4 * hidden}, kTypeF32, rng, lstm);
  w.tensor("_model.decoder.rnn.bias_ih", {4 * hidden}, kTypeF32, rng, lstm);
  w.tensor("_model.decoder.rnn.bias_hh", {4 * hidden}, kTypeF32, rng, lstm);
  w.tensor("_model.decoder.decoder.2.weight", {hidden, 1}, kTypeF16, rng, 0.3f);
  w.tensor("_model.decoder.decoder.2.bias", {1}, kTypeF32, rng, 0.1f);
  return w.finish();
}

}  // namespace fenro::whisper::tools
