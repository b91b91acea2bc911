// The built-in catalogue of sentences the speech model invents (subtitle
// credits, thanks for watching, goodbyes), and its normalised phrase sets.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenro::postprocessing {

// One catalogue document. Languages keep their order in the document; they
// are informative only (all of them are merged into the phrase sets).
struct Catalog {
  using Languages = std::vector<std::pair<std::string, std::vector<std::string>>>;
  std::uint32_t version = 0;
  Languages phrases;  // required
  Languages unheard;  // optional; empty when absent
};

struct CatalogRead {
  std::optional<Catalog> catalog;  // set on success
  std::string error;               // set on failure
};

// Reads a catalogue strictly: one JSON object (or an array of the three values
// in key order) followed only by white space; `version` and `phrases` are
// required, unknown keys are skipped, a key given twice (at any depth) is an
// error, and every value must have its type.
CatalogRead read_catalog(std::string_view json);

// All texts in the normal form of normalize_for_match.
struct PhraseSets {
  std::vector<std::string> prefixes;  // from "… *" entries of `phrases`, in catalogue order
  std::set<std::string> exact;        // the other entries of `phrases`
  std::set<std::string> unheard;      // every entry of `unheard`
  friend bool operator==(const PhraseSets&, const PhraseSets&) = default;
};

PhraseSets build_phrase_sets(const Catalog& catalog);

// The process-wide sets of the built-in catalogue, made once on first use
// (concurrent first callers build it once); a copy. Empty sets should the
// built-in text ever fail to read. Safe from any thread.
PhraseSets catalog_phrase_sets();

// The catalogue text compiled into the program.
std::string_view builtin_catalog_text();

// Whether the normal form of `text` is one of the unheard entries.
bool is_catalogue_phrase(const PhraseSets& sets, std::string_view text);

// Whether a normal form is an exact entry or begins (byte for byte) with a
// prefix entry.
bool is_trailing_formula(const PhraseSets& sets, std::string_view normal_form);

}  // namespace fenro::postprocessing
