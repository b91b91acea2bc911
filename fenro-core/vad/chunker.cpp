#include "fenro-core/vad/chunker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fenro::vad {

namespace {

// A non-negative product converted to a count, fraction dropped; 0 when not a
// positive finite number, saturated when too large.
std::uint64_t to_count(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

Chunker::Chunker(const ChunkerConfig& config)
    : frame_seconds_(config.frame),
      min_speech_(config.chunk_min_speech),
      pause_(config.chunk_pause),
      max_chunk_(config.chunk_max),
      lookback_(config.chunk_lookback) {
  auto len = to_count(frame_seconds_ * kSampleRate);
  frame_len_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(len, 1, std::uint64_t{1} << 31));
}

std::vector<std::uint64_t> Chunker::push(std::span<const float> samples) {
  std::vector<std::uint64_t> cuts;
  pending_.insert(pending_.end(), samples.begin(), samples.end());

  std::size_t read = 0;
  while (pending_.size() - read >= frame_len_) {
    const float level = frame_level(std::span<const float>(pending_).subspan(read, frame_len_));
    read += frame_len_;
    const std::uint64_t start = total_;
    total_ += frame_len_;

    const bool speech = vad_.update(level).speech;
    frames_.push_back({start, level});

    if (speech) {
      ++speech_frames_;
      last_speech_end_ = total_;
      pause_start_.reset();
    } else {
      if (!pause_start_) pause_start_ = start;
      const double paused = static_cast<double>(total_ - *pause_start_) / kSampleRate;
      if (paused >= pause_ && static_cast<double>(speech_frames_) * frame_seconds_ >= min_speech_) {
        // Cut in the middle of the pause; the length check is skipped.
        cut_at(*pause_start_ + (total_ - *pause_start_) / 2, cuts);
        continue;
      }
    }

    if (static_cast<double>(total_ - chunk_start_) / kSampleRate >= max_chunk_) {
      cut_at(lookback_cut(), cuts);
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(read));
  return cuts;
}

void Chunker::cut_at(std::uint64_t c, std::vector<std::uint64_t>& out) {
  chunk_start_ = c;
  auto keep = std::find_if(frames_.begin(), frames_.end(), [c](const FrameEntry& f) { return f.start >= c; });
  frames_.erase(frames_.begin(), keep);
  pause_start_.reset();
  speech_frames_ = 0;
  out.push_back(c);
}

std::uint64_t Chunker::lookback_cut() const {
  const std::uint64_t span = to_count(lookback_ * kSampleRate);
  const std::uint64_t look_start = total_ > span ? total_ - span : 0;

  auto first = std::find_if(frames_.begin(), frames_.end(),
                            [look_start](const FrameEntry& f) { return f.start >= look_start; });
  if (first == frames_.end()) return total_;
  std::span<const FrameEntry> cand(&*first, static_cast<std::size_t>(frames_.end() - first));

  const float floor = vad_.floor().value_or(-60.0f);
  const float quiet = std::fmax(floor + EnergyVad::kMarginStay, EnergyVad::kMinThreshold);

  // Longest run of quiet frames; the earliest among equals.
  std::size_t best_start = 0, best_len = 0, run_start = 0, run_len = 0;
  for (std::size_t i = 0; i < cand.size(); ++i) {
    if (cand[i].level < quiet) {
      if (run_len == 0) run_start = i;
      ++run_len;
      if (run_len > best_len) {
        best_len = run_len;
        best_start = run_start;
      }
    } else {
      run_len = 0;
    }
  }
  if (best_len > 0) return cand[best_start + best_len / 2].start;

  std::size_t lowest = 0;
  for (std::size_t i = 1; i < cand.size(); ++i) {
    if (cand[i].level < cand[lowest].level) lowest = i;
  }
  return cand[lowest].start;
}

}  // namespace fenro::vad
