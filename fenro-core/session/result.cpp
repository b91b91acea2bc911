#include "fenro-core/session/result.h"

#include <fmt/format.h>

#include <algorithm>

namespace fenro {

std::string_view tail_rejection_text(TailRejection rejection) {
  switch (rejection) {
    case TailRejection::TooShort: return "too short";
    case TailRejection::NoSpeech: return "no speech";
    case TailRejection::SilentTail: return "silent tail";
    case TailRejection::DecoderSilence: return "decoder silence";
    case TailRejection::Repetitive: return "repetitive";
    case TailRejection::NotInSpeechAlone: return "not in the speech alone";
  }
  return "";
}

std::string ModelError::text() const {
  switch (kind) {
    case Kind::NotLoaded: return "the speech model is not loaded";
    case Kind::LoadFailed: return fmt::format("the speech model could not be loaded: {}", detail);
    case Kind::Recognition: return fmt::format("recognition failed: {}", detail);
  }
  return {};
}

std::string DictationError::text() const {
  switch (kind) {
    case Kind::Cancelled: return "The dictation was cancelled.";
    case Kind::TooShort: return fmt::format("The recording was too short ({:.2f} s) and was ignored.", seconds);
    case Kind::TimedOut: return "Recognition took too long. Try again.";
    case Kind::Failed:
      return fmt::format("Recognition failed: {}. Try again.", model ? model->text() : std::string());
    case Kind::NotRecognized: return "Speech was heard but not recognized. Try again.";
  }
  return {};
}

std::string timing_summary(const DictationTiming& t) {
  std::string out = fmt::format("recorded {:.2f} s", t.duration);
  if (t.released_at) out += fmt::format(", released at {:.2f} s", *t.released_at);
  out += fmt::format(", tail from {:.2f} s ({:.2f} s energy speech)", t.tail_start, t.energy_speech);
  if (t.detector_spans) {
    const auto& spans = *t.detector_spans;
    const std::size_t from = spans.size() > 3 ? spans.size() - 3 : 0;
    std::string list;
    for (std::size_t i = from; i < spans.size(); ++i) {
      if (i > from) list += ' ';
      list += fmt::format("{:.2f}-{:.2f}", spans[i].start, spans[i].end);
    }
    out += fmt::format(", detector {} spans [{}]", spans.size(), list);
    if (!spans.empty() && t.released_at) {
      double last = spans.front().end;
      for (const auto& s : spans) last = std::max(last, s.end);
      out += fmt::format(", last speech {:+.2f} s from the release", last - *t.released_at);
    }
  } else {
    out += ", no detector";
  }
  if (t.decoded_end) {
    out += fmt::format(", decoded {:.2f}-{:.2f} s", t.tail_start, *t.decoded_end);
  } else if (t.tail_rejection) {
    out += fmt::format(", tail not decoded ({})", tail_rejection_text(*t.tail_rejection));
  } else {
    out += ", tail not decoded";
  }
  if (t.dropped) {
    out += fmt::format(", dropped a last sentence of {} characters ({})", t.dropped->second,
                       tail_rejection_text(t.dropped->first));
  }
  return out;
}

}  // namespace fenro
