// The speech engine's 100 language codes, in the engine's own order. One table
// shared by the settings, the language detection and the state snapshot.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenro {

extern const std::array<std::string_view, 100> kLanguageCodes;

// The index of a code in the table (byte-exact), or none.
std::optional<std::size_t> language_index(std::string_view code);
inline bool is_language_code(std::string_view code) { return language_index(code).has_value(); }

// Appends one candidate code (already lower-cased) to a detected-language list:
// locale names that are no language ("", "c", "posix") are skipped, locale
// codes that the engine spells otherwise are renamed, and each code is kept
// once, at its first position.
void push_language(std::vector<std::string>& list, std::string_view candidate);

}  // namespace fenro

namespace fenro {
// A configured code as the settings keep it: Unicode white space trimmed from
// both ends, lower-cased in the root locale (never the user's), or none when
// the result is not in the table.
std::optional<std::string> normalize_language_code(std::string_view text);
}  // namespace fenro
