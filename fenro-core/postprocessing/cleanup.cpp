#include "fenro-core/postprocessing/cleanup.h"

#include "fenro-core/postprocessing/chars.h"
#include "fenro-core/postprocessing/joining.h"
#include "fenro-core/postprocessing/prompt_echo.h"
#include "fenro-core/postprocessing/regex.h"

namespace fenro::postprocessing {

namespace {

const text::Regex& markers() {
  static const text::Regex* const re = new text::Regex(R"(\*[^*\n]{1,60}\*|\[[^\]\n]{1,60}\]|[♪♫]+)");
  return *re;
}
const text::Regex& blank_runs() {
  static const text::Regex* const re = new text::Regex(" {2,}");
  return *re;
}
const text::Regex& blanks_before_mark() {
  static const text::Regex* const re = new text::Regex(" +([.,!?…])");
  return *re;
}

}  // namespace

std::string clean_text(const PostprocessContext& context, std::string_view t) {
  std::string s(t);
  if (markers().replace_all(s, "") > 0) {
    blank_runs().replace_all(s, " ");
    blanks_before_mark().replace_all(s, "$1");
    s = std::string(text::trim(s));
  }
  auto sentences = split_sentences(s);
  while (!sentences.empty() && is_trailing_formula(context.phrases, normalize_for_match(sentences.back()))) {
    sentences.pop_back();
  }
  return join(sentences, " ");
}

std::string postprocess(const PostprocessContext& context, std::string_view t) {
  std::string s = join_dialogue(t);
  s = drop_echoed_sentences(s, context.prompt);
  s = clean_text(context, s);
  return apply_vocabulary(context.rules, s);
}

}  // namespace fenro::postprocessing
