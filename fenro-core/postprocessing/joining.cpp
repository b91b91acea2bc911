#include "fenro-core/postprocessing/joining.h"

#include "fenro-core/postprocessing/chars.h"
#include "fenro-core/postprocessing/prompt_echo.h"
#include "fenro-core/postprocessing/regex.h"

namespace fenro::postprocessing {

using text::char_at;

namespace {

bool is_line_break(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_word_gap(char32_t c) { return c == U' ' || c == U'\t' || c == 0xA0; }

const text::Regex& line_dash() {
  static const text::Regex* const re = new text::Regex(R"((?m)^[-–—]\s*(\p{L}))");
  return *re;
}
const text::Regex& reply_dash() {
  static const text::Regex* const re = new text::Regex(R"(([.!?…])\s+[-–—]\s*(\p{Lu}))");
  return *re;
}

std::string unwrap_quotes(const std::string& s) {
  std::vector<char32_t> cs;
  for (std::size_t i = 0; i < s.size();) {
    auto ch = char_at(s, i);
    cs.push_back(ch.cp);
    i += ch.len;
  }
  if (cs.empty()) return s;
  std::size_t n = cs.size();
  std::optional<char32_t> aside;
  if (text::is_sentence_end(cs.back())) {
    if (n <= 2) return s;
    aside = cs.back();
    --n;
  } else if (n == 1) {
    return s;
  }
  const char32_t open = cs[0], close = cs[n - 1];
  static constexpr std::pair<char32_t, char32_t> kPairs[] = {
      {U'"', U'"'}, {U'\'', U'\''}, {0xAB, 0xBB}, {0x201C, 0x201D}, {0x201E, 0x201C}};
  bool paired = false;
  for (auto [o, c] : kPairs) paired = paired || (open == o && close == c);
  if (!paired) return s;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (cs[i] == open || cs[i] == close) return s;
  }
  std::string inner_text;
  for (std::size_t i = 1; i + 1 < n; ++i) text::append_utf8(inner_text, cs[i]);
  std::string inner(text::trim(inner_text));
  if (inner.empty()) return s;
  if (text::is_sentence_end(text::char_before(inner, inner.size()).cp)) return inner;
  if (aside) text::append_utf8(inner, *aside);
  return inner;
}

}  // namespace

std::string join_dialogue(std::string_view t) {
  std::string s;
  s.reserve(t.size());
  bool line_has_word = false, gap = false;
  for (std::size_t i = 0; i < t.size();) {
    auto ch = char_at(t, i);
    if (is_line_break(ch.cp)) {
      s += '\n';
      line_has_word = gap = false;
    } else if (is_word_gap(ch.cp)) {
      gap = line_has_word;
    } else {
      if (gap) s += ' ';
      gap = false;
      line_has_word = true;
      s.append(t.substr(i, ch.len));
    }
    i += ch.len;
  }
  s = std::string(text::trim(s));
  line_dash().replace_all(s, "$1");
  reply_dash().replace_all(s, "$1 $2");
  return unwrap_quotes(s);
}

std::string join_chunk_texts(const std::vector<std::string>& texts, bool for_context) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ' ';
    joined += texts[i];
  }

  std::string out;
  out.reserve(joined.size() + 4);
  const std::string_view j = joined;
  std::size_t i = 0;
  while (i < j.size()) {
    auto ch = char_at(j, i);
    const bool ellipsis =
        ch.cp == 0x2026 || (ch.cp == U'.' && i + 1 < j.size() && j[i + 1] == '.');
    if (!ellipsis) {
      out.append(j.substr(i, ch.len));
      i += ch.len;
      continue;
    }
    // Skip the whole run of "." and "…".
    std::size_t after = i;
    while (after < j.size()) {
      auto c = char_at(j, after);
      if (c.cp != U'.' && c.cp != 0x2026) break;
      after += c.len;
    }
    std::size_t look = after;
    while (look < j.size() && text::is_white_space(char_at(j, look).cp)) look += char_at(j, look).len;

    if (look >= j.size()) {
      auto trimmed = text::trim(out);
      if (!for_context && !trimmed.empty()) out = std::string(trimmed) + "...";
    } else if (!text::trim(out).empty()) {
      if (text::is_upper_initial(char_at(j, look).cp)) {
        out.resize(text::trim_end(out).size());
        const char last = out.empty() ? '\0' : out.back();
        if (last != '.' && last != '!' && last != '?') out += '.';
      }
      // The ellipsis stood between two words with no blank after it
      // ("Wait...what", "1...5"): keep the words apart.
      if (look == after) out += ' ';
    }
    i = after;
  }

  std::string result;
  for (auto w : split_blanks(out)) {
    if (!result.empty()) result += ' ';
    result += w;
  }
  return std::string(text::trim(result));
}

}  // namespace fenro::postprocessing
