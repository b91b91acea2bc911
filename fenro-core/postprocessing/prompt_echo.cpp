#include "fenro-core/postprocessing/prompt_echo.h"

#include <unordered_set>

#include "fenro-core/postprocessing/chars.h"
#include "fenro-core/postprocessing/cleanup.h"
#include "fenro-core/postprocessing/regex.h"

namespace fenro::postprocessing {

using text::char_at;

namespace {

const text::Regex& not_letter_mark_blank() {
  static const text::Regex* const re = new text::Regex(R"([^\p{L}\p{M} ]+)");
  return *re;
}

}  // namespace

std::vector<std::string_view> split_blanks(std::string_view t) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t j = t.find(' ', i);
    if (j == std::string_view::npos) j = t.size();
    if (j > i) out.push_back(t.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string normalize_for_match(std::string_view t) {
  std::string s = text::nfc_lower(t);
  not_letter_mark_blank().replace_all(s, "");
  std::string out;
  out.reserve(s.size());
  for (auto w : split_blanks(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::size_t visible_length(std::string_view t) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    auto ch = char_at(t, i);
    if (!text::is_mark(ch.cp)) ++n;
    i += ch.len;
  }
  return n;
}

namespace {

// The last white-space-separated token of `sentence` is a one-letter upper-case
// initial.
bool ends_with_initial(std::string_view sentence) {
  std::size_t end = sentence.size();
  std::size_t start = end;
  while (start > 0) {
    auto ch = text::char_before(sentence, start);
    if (text::is_white_space(ch.cp)) break;
    start -= ch.len;
  }
  std::string_view token = sentence.substr(start, end - start);
  if (token.empty() || visible_length(token) != 1) return false;
  return text::is_upper_initial(char_at(token, 0).cp);
}

void keep_sentence(std::vector<std::string>& out, std::string_view s) {
  auto t = text::trim(s);
  if (!t.empty()) out.emplace_back(t);
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view t) {
  std::vector<std::string> out;
  std::size_t begin = 0;  // start of the current sentence
  std::size_t i = 0;
  while (i < t.size()) {
    auto ch = char_at(t, i);
    std::size_t next = i + ch.len;
    if (text::is_sentence_end(ch.cp)) {
      bool ends = next >= t.size() || text::is_white_space(char_at(t, next).cp);
      if (ends && ch.cp == U'.' && ends_with_initial(t.substr(begin, i - begin))) ends = false;
      if (ends) {
        keep_sentence(out, t.substr(begin, next - begin));
        begin = next;
      }
    }
    i = next;
  }
  if (begin < t.size()) keep_sentence(out, t.substr(begin));
  return out;
}

std::string drop_echoed_sentences(std::string_view t, const std::optional<std::string>& prompt) {
  if (!prompt || prompt->empty()) return std::string(t);
  const std::string p = normalize_for_match(*prompt);
  std::vector<std::string> kept;
  for (auto& s : split_sentences(t)) {
    std::string n = normalize_for_match(s);
    if (visible_length(n) > 11 && p.find(n) != std::string::npos) continue;
    kept.push_back(std::move(s));
  }
  return std::string(text::trim(join(kept, " ")));
}

std::optional<std::string> echo_sentence(std::string_view t, std::string_view earlier, const PhraseSets& phrases) {
  auto sentences = split_sentences(t);
  if (sentences.empty()) return std::nullopt;
  const std::string& last = sentences.back();
  const std::string n = normalize_for_match(last);
  if (phrases.unheard.contains(n)) return last;
  if (visible_length(n) <= 11) return std::nullopt;

  std::string context(earlier);
  for (std::size_t i = 0; i + 1 < sentences.size(); ++i) {
    context += ' ';
    context += sentences[i];
  }
  const std::string c = " " + normalize_for_match(context) + " ";
  if (c.find(" " + n + " ") != std::string::npos) return last;
  return std::nullopt;
}

std::optional<std::string> strip_prompt_echo(std::string_view t, std::string_view earlier,
                                             const Transcript& transcript, const PostprocessContext& context) {
  if (auto s = echo_sentence(t, earlier, context.phrases)) return s;
  bool suspect = false;
  if (!transcript.segments.empty()) {
    const Segment& last = transcript.segments.back();
    suspect = last.no_speech_prob > 0.6f && last.logprob < -1.0f;
  }
  if (!suspect && t.size() >= 40 && text::compression_ratio(t) > 2.4) suspect = true;
  if (!suspect) return std::nullopt;
  auto sentences = split_sentences(t);
  if (sentences.empty()) return std::nullopt;
  return sentences.back();
}

std::string collapse_repeated_sentences(std::string_view t) {
  auto sentences = split_sentences(t);
  if (sentences.empty()) return std::string(t);
  const std::string n = normalize_for_match(sentences.back());
  std::size_t k = 0;
  for (auto it = sentences.rbegin(); it != sentences.rend() && normalize_for_match(*it) == n; ++it) ++k;
  if (k <= 2 || n.empty()) return std::string(t);
  sentences.resize(sentences.size() - k + 1);  // the first copy of the run stays
  return join(sentences, " ");
}

std::string drop_last_sentence(std::string_view t) {
  auto sentences = split_sentences(t);
  if (!sentences.empty()) sentences.pop_back();
  return join(sentences, " ");
}

bool compare_word_lists(std::string_view a, std::string_view b) {
  const std::string na = normalize_for_match(a);
  auto words = split_blanks(na);
  std::vector<std::string_view> long_words;
  for (auto w : words) {
    if (visible_length(w) >= 4) long_words.push_back(w);
  }
  if (!long_words.empty()) words = std::move(long_words);
  if (words.empty()) return true;
  const std::string nb = normalize_for_match(b);
  std::unordered_set<std::string_view> set;
  for (auto w : split_blanks(nb)) set.insert(w);
  std::size_t matches = 0;
  for (auto w : words) matches += set.contains(w) ? 1 : 0;
  return static_cast<double>(matches) >= 0.6 * static_cast<double>(words.size());
}

}  // namespace fenro::postprocessing
