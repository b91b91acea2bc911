// The user's vocabulary: phrases replaced wherever they stand as whole words.
// Phrases are literal text matched without regard to letter case; the
// replacement is inserted as it is (a "$" stays a "$").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fenro-core/postprocessing/regex.h"

namespace fenro::postprocessing {

struct VocabularyEntry {
  std::string phrase;
  std::string replacement;
};

// Thread contract: immutable once built; shareable between threads.
struct VocabularyRule {
  text::Regex matcher;  // the trimmed phrase, literal, case-insensitive
  std::string replacement;
};

// One rule per entry with a non-empty trimmed phrase whose matcher builds
// (a phrase that is not valid UTF-8 gives none), in entry order.
std::vector<VocabularyRule> vocabulary_rules(const std::vector<VocabularyEntry>& entries);

// Applies the rules one after the other, each to the result of the one before.
std::string apply_vocabulary(const std::vector<VocabularyRule>& rules, std::string_view text);

}  // namespace fenro::postprocessing
