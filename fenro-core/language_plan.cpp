#include "fenro-core/language_plan.h"

#include <algorithm>

#include "fenro-core/postprocessing/chars.h"

namespace fenro {

namespace {

LanguagePlan make_plan(const std::vector<std::string>& terms) {
  LanguagePlan plan;
  plan.terms = terms;
  return plan;
}

}  // namespace

LanguagePlan language_plan(const std::vector<std::string>& codes, const std::vector<std::string>& terms) {
  std::vector<std::string> clean;
  for (const auto& c : codes) {
    std::string code = text::lower(text::trim(c));
    if (code.empty() || std::find(clean.begin(), clean.end(), code) != clean.end()) continue;
    clean.push_back(std::move(code));
  }

  LanguagePlan plan = make_plan(terms);
  if (clean.empty()) return plan;
  if (clean.size() == 1) {
    plan.language = clean.front();
    if (clean.front() == "en") return plan;
    plan.allowed = clean;
    if (clean.front() == "ru") plan.prompt = std::string(kMixedLanguagePrompt);
    return plan;
  }
  plan.allowed = clean;
  if (std::find(clean.begin(), clean.end(), "ru") != clean.end()) plan.prompt = std::string(kMixedLanguagePrompt);
  return plan;
}

LanguagePlan default_language_plan(std::uint8_t mode, const std::vector<std::string>& terms) {
  LanguagePlan plan = make_plan(terms);
  switch (mode) {
    case 0:
      plan.allowed = {"ru", "en"};
      plan.prompt = std::string(kMixedLanguagePrompt);
      break;
    case 1:
      plan.language = "en";
      break;
    default:
      plan.language = "pt";
      break;
  }
  return plan;
}

std::optional<std::string> initial_prompt(const LanguagePlan& plan) {
  std::vector<std::string> terms;
  for (const auto& t : plan.terms) {
    auto trimmed = text::trim(t);
    if (!trimmed.empty()) terms.emplace_back(trimmed);
  }

  std::string glossary;
  if (!terms.empty()) {
    auto join = [](const std::vector<std::string>& v, std::size_t count) {
      std::string out;
      for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += v[i];
      }
      return out;
    };
    if (plan.prompt && *plan.prompt == kMixedLanguagePrompt) {
      if (terms.size() == 1) {
        glossary = "В разговоре упоминается " + terms[0] + ".";
      } else {
        glossary = "В разговоре упоминаются " + join(terms, terms.size() - 1) + " и " + terms.back() + ".";
      }
    } else {
      glossary = "Glossary: " + join(terms, terms.size()) + ".";
    }
  }

  std::string out;
  auto add = [&out](std::string_view part) {
    auto t = text::trim(part);
    if (t.empty()) return;
    if (!out.empty()) out += ' ';
    out += t;
  };
  if (plan.prompt) add(*plan.prompt);
  add(glossary);
  if (plan.context) add(*plan.context);
  if (out.empty()) return std::nullopt;
  return out;
}

DecodeOptions decode_options(const LanguagePlan& plan) {
  DecodeOptions options;
  static_cast<DecodeSettings&>(options) = plan.decode_settings;
  options.language = plan.language;
  options.prompt = initial_prompt(plan);
  return options;
}

}  // namespace fenro
