// Post-processing of every text the speech engine returns: dialogue dashes and
// wrapping quotes undone, sentences that repeat the prompt dropped, invented
// subtitle markers and closing formulas removed, vocabulary applied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenro-core/postprocessing/hallucinations.h"
#include "fenro-core/postprocessing/vocabulary.h"

namespace fenro::postprocessing {

// One per recognition session. Thread contract: read-only once built, shared
// by the chunk worker and the final pass.
struct PostprocessContext {
  PhraseSets phrases;
  std::vector<VocabularyRule> rules;
  std::optional<std::string> prompt;  // the session plan's initial prompt
};

// join_dialogue, drop_echoed_sentences with the context's prompt, clean_text,
// apply_vocabulary, in that order.
std::string postprocess(const PostprocessContext& context, std::string_view text);

// Subtitle markers and music signs removed; trailing catalogue formulas
// dropped; sentences joined by single blanks.
std::string clean_text(const PostprocessContext& context, std::string_view text);

}  // namespace fenro::postprocessing
