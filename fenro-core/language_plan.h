// The language plan of a dictation: which language the engine is told, which
// detected languages are acceptable, the initial prompt and the decode
// settings of every engine call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenro-core/types.h"

namespace fenro {

// Russian with English terms: the base prompt of mixed-language plans.
inline constexpr std::string_view kMixedLanguagePrompt =
    "Русская речь с English terms: deploy, pull request, production.";

struct LanguagePlan {
  std::vector<std::string> terms;            // glossary terms
  std::vector<std::string> allowed;          // empty: any detected language is accepted
  std::optional<std::string> language;       // none: automatic detection
  std::optional<std::string> prompt;         // base initial prompt
  std::optional<std::string> context;        // earlier text of the same recording
  DecodeSettings decode_settings;
  friend bool operator==(const LanguagePlan&, const LanguagePlan&) = default;
};

// From the configured language codes (trimmed, lower-cased, blanks and
// repeats dropped).
LanguagePlan language_plan(const std::vector<std::string>& codes, const std::vector<std::string>& terms);

// The built-in plans: 0 Russian with English terms, 1 English, any other
// value Portuguese.
LanguagePlan default_language_plan(std::uint8_t mode, const std::vector<std::string>& terms);

// Base prompt, glossary sentence and context, each trimmed, joined by single
// blanks; none when nothing is left.
std::optional<std::string> initial_prompt(const LanguagePlan& plan);

// The options of one engine call made from the plan.
DecodeOptions decode_options(const LanguagePlan& plan);

}  // namespace fenro
