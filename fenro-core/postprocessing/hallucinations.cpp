#include "fenro-core/postprocessing/hallucinations.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

#include "fenro-core/postprocessing/hallucinations_json.h"
#include "fenro-core/postprocessing/prompt_echo.h"

namespace fenro::postprocessing {

namespace {

using nlohmann::json;

struct CatalogError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Catalog::Languages read_languages(const json& value, std::string_view field) {
  if (!value.is_object()) {
    throw CatalogError("invalid type for `" + std::string(field) + "`: expected a map of languages");
  }
  Catalog::Languages out;
  for (const auto& [code, list] : value.items()) {
    if (!list.is_array()) throw CatalogError("invalid type for language `" + code + "`: expected a list of texts");
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const auto& t : list) {
      if (!t.is_string()) throw CatalogError("invalid type in language `" + code + "`: expected a text");
      texts.push_back(t.get<std::string>());
    }
    out.emplace_back(code, std::move(texts));
  }
  return out;
}

std::uint32_t read_version(const json& value) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw CatalogError("invalid type for `version`: expected an unsigned integer");
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

Catalog read_document(const json& doc) {
  Catalog c;
  if (doc.is_array()) {
    if (doc.size() < 2 || doc.size() > 3) {
      throw CatalogError("invalid length " + std::to_string(doc.size()) + ", expected 2 or 3 values");
    }
    c.version = read_version(doc[0]);
    c.phrases = read_languages(doc[1], "phrases");
    if (doc.size() == 3 && !doc[2].is_null()) c.unheard = read_languages(doc[2], "unheard");
    return c;
  }
  if (!doc.is_object()) throw CatalogError("invalid type: expected a catalogue object");
  auto version = doc.find("version");
  if (version == doc.end()) throw CatalogError("missing field `version`");
  auto phrases = doc.find("phrases");
  if (phrases == doc.end()) throw CatalogError("missing field `phrases`");
  c.version = read_version(*version);
  c.phrases = read_languages(*phrases, "phrases");
  auto unheard = doc.find("unheard");
  if (unheard != doc.end() && !unheard->is_null()) c.unheard = read_languages(*unheard, "unheard");
  return c;
}

}  // namespace

CatalogRead read_catalog(std::string_view text) {
  // The reader keeps the last of two equal keys; a catalogue that says one
  // thing twice is refused instead.
  std::vector<std::set<std::string>> keys;
  auto watch = [&keys](int depth, json::parse_event_t event, json& parsed) {
    // A catalogue is three levels deep; anything far deeper is not one.
    if (depth > 16) throw CatalogError("the document is nested too deeply");
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (!keys.empty() && !keys.back().insert(k).second) throw CatalogError("duplicate key `" + k + "`");
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    json doc = json::parse(text.begin(), text.end(), watch);
    return {read_document(doc), {}};
  } catch (const CatalogError& e) {
    return {std::nullopt, e.what()};
  } catch (const json::exception& e) {
    return {std::nullopt, e.what()};
  }
}

PhraseSets build_phrase_sets(const Catalog& catalog) {
  PhraseSets sets;
  for (const auto& [code, texts] : catalog.phrases) {
    for (const auto& t : texts) {
      const bool prefix = t.size() > 1 && t.ends_with(" *");
      std::string n = normalize_for_match(prefix ? std::string_view(t).substr(0, t.size() - 2) : t);
      if (n.empty()) continue;
      if (prefix) {
        sets.prefixes.push_back(std::move(n));
      } else {
        sets.exact.insert(std::move(n));
      }
    }
  }
  for (const auto& [code, texts] : catalog.unheard) {
    for (const auto& t : texts) {
      std::string n = normalize_for_match(t);
      if (!n.empty()) sets.unheard.insert(std::move(n));
    }
  }
  return sets;
}

std::string_view builtin_catalog_text() {
  return {reinterpret_cast<const char*>(kBuiltinCatalog), kBuiltinCatalog_size};
}

PhraseSets catalog_phrase_sets() {
  // Built once; never freed, so no exit-time destructor races a thread that
  // still reads it.
  static const PhraseSets* const built = [] {
    CatalogRead read = read_catalog(builtin_catalog_text());
    return new PhraseSets(read.catalog ? build_phrase_sets(*read.catalog) : PhraseSets{});
  }();
  return *built;
}

bool is_catalogue_phrase(const PhraseSets& sets, std::string_view text) {
  return sets.unheard.contains(normalize_for_match(text));
}

bool is_trailing_formula(const PhraseSets& sets, std::string_view normal_form) {
  if (sets.exact.contains(std::string(normal_form))) return true;
  for (const auto& p : sets.prefixes) {
    if (normal_form.starts_with(p)) return true;
  }
  return false;
}

}  // namespace fenro::postprocessing
