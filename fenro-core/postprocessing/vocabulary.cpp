#include "fenro-core/postprocessing/vocabulary.h"

#include "fenro-core/postprocessing/chars.h"

namespace fenro::postprocessing {

std::vector<VocabularyRule> vocabulary_rules(const std::vector<VocabularyEntry>& entries) {
  std::vector<VocabularyRule> rules;
  for (const auto& e : entries) {
    auto phrase = text::trim(e.phrase);
    if (phrase.empty()) continue;
    auto matcher = text::Regex::literal_caseless(phrase);
    if (!matcher.ok()) continue;
    rules.push_back({std::move(matcher), e.replacement});
  }
  return rules;
}

namespace {

std::string apply_rule(const VocabularyRule& rule, std::string t) {
  std::size_t pos = 0, copied = 0;
  std::string out;
  bool changed = false;
  while (auto m = rule.matcher.find(t, pos)) {
    auto [s, e] = *m;
    bool counts = e > s;
    if (counts && s > 0 && text::is_letter_or_number(text::char_before(t, s).cp)) counts = false;
    if (counts && e < t.size() && text::is_letter_or_number(text::char_at(t, e).cp)) counts = false;
    if (counts) {
      out.append(t, copied, s - copied);
      out += rule.replacement;  // literally: no group references
      copied = pos = e;
      changed = true;
      continue;
    }
    if (s >= t.size()) break;
    pos = s + text::char_at(t, s).len;  // resume one character after the match start
  }
  if (!changed) return t;
  out.append(t, copied, std::string::npos);
  return out;
}

}  // namespace

std::string apply_vocabulary(const std::vector<VocabularyRule>& rules, std::string_view t) {
  std::string s(t);
  for (const auto& r : rules) s = apply_rule(r, std::move(s));
  return s;
}

}  // namespace fenro::postprocessing
