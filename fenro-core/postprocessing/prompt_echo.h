// Text matching: one normal form for comparing texts, the sentence splitting
// every post-processing step uses, and the checks built on them that find
// text the prompt (or the model) put there rather than the speaker.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenro-core/postprocessing/hallucinations.h"
#include "fenro-core/types.h"

namespace fenro::postprocessing {

struct PostprocessContext;

// NFC, full lower-casing (root locale), every run of characters that are not
// letters, marks or U+0020 removed, words joined by single blanks.
std::string normalize_for_match(std::string_view text);

// Sentences end after ".", "!", "?" or "…" followed by white space or the end,
// except after a one-letter upper-case initial ("J. Smith"). Each is trimmed;
// empty ones are left out.
std::vector<std::string> split_sentences(std::string_view text);

// Characters that are not marks.
std::size_t visible_length(std::string_view text);

// Drops the sentences whose normal form has more than 11 visible characters
// and occurs inside the prompt's normal form.
std::string drop_echoed_sentences(std::string_view text, const std::optional<std::string>& prompt);

// The last sentence when it is an unheard catalogue entry, or when its words
// (normal form over 11 visible characters) already occur as whole words in
// the earlier text and the sentences before it.
std::optional<std::string> echo_sentence(std::string_view text, std::string_view earlier, const PhraseSets& phrases);

// The suspect last sentence of a tail text, or none.
std::optional<std::string> strip_prompt_echo(std::string_view text, std::string_view earlier,
                                             const Transcript& transcript, const PostprocessContext& context);

// Three or more copies of the same sentence at the end become one.
std::string collapse_repeated_sentences(std::string_view text);

// The sentences without the last, joined by single blanks.
std::string drop_last_sentence(std::string_view text);

// Whether at least 60 % of the words of `a` (only its words of 4 or more
// visible characters when it has any) occur among the words of `b`.
bool compare_word_lists(std::string_view a, std::string_view b);

// Pieces of `text` between U+0020 blanks, empty pieces left out.
std::vector<std::string_view> split_blanks(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace fenro::postprocessing
