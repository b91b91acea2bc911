#include "fenro-audio/resampler.h"

#include <soxr.h>

#include <cmath>
#include <vector>

namespace fenro::audio {
namespace {

class SoxrResampler final : public Resampler {
 public:
  SoxrResampler(soxr_t soxr, std::size_t chunk, std::size_t max_out) : soxr_(soxr), chunk_(chunk), max_out_(max_out) {}
  ~SoxrResampler() override { soxr_delete(soxr_); }
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  std::size_t chunk() const override { return chunk_; }
  std::size_t max_output() const override { return max_out_; }

  Expected<std::size_t> process(const float* in, float* out) override {
    std::size_t used = 0;
    std::size_t written = 0;
    // soxr takes all input once the output has room; loop in case it held some
    // back, so that every call consumes exactly one chunk.
    while (used < chunk_) {
      std::size_t idone = 0, odone = 0;
      soxr_error_t err = soxr_process(soxr_, in + used, chunk_ - used, &idone, out + written, max_out_ - written, &odone);
      if (err) return unexpected(std::string(err));
      used += idone;
      written += odone;
      if (idone == 0 && odone == 0) return unexpected(std::string("the resampler made no progress"));
      if (written == max_out_ && used < chunk_) return unexpected(std::string("the resampler's output overflowed"));
    }
    return written;
  }

 private:
  soxr_t soxr_;
  std::size_t chunk_;
  std::size_t max_out_;
};

}  // namespace

Expected<std::unique_ptr<Resampler>> make_resampler(std::uint32_t input_rate, std::size_t chunk) {
  if (input_rate == 0) return unexpected(std::string("the input rate is zero"));
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
  // One thread: the stream thread is the resampler's only worker.
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(static_cast<double>(input_rate), kOutputRate, 1, &err, &io, &q, &rt);
  if (err || !s) {
    if (s) soxr_delete(s);
    return unexpected(std::string(err ? err : "the resampler could not be made"));
  }
  // soxr works in blocks and would release its output in bursts of up to
  // ~100 ms; a little more room than one chunk's share smooths that out (soxr
  // keeps the rest, and still takes every input frame) while the backlog drains.
  double per_call = static_cast<double>(chunk) * kOutputRate / input_rate;
  std::size_t max_out = static_cast<std::size_t>(std::ceil(per_call)) + 16;
  std::unique_ptr<Resampler> r = std::make_unique<SoxrResampler>(s, chunk, max_out);
  return r;
}

}  // namespace fenro::audio
