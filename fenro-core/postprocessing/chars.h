// Character tests and Unicode helpers shared by the text post-processing.
//
// Texts are UTF-8 and a character is a code point. A byte that does not start
// a valid UTF-8 sequence is read as one U+FFFD character, so bad input never
// stops a walk. Case mapping never uses the user's locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fenro::text {

// Decodes the character at byte offset `i` (which must be < text.size()):
// the code point (U+FFFD for an invalid sequence) and its length in bytes.
struct CharAt {
  char32_t cp;
  std::size_t len;
};
CharAt char_at(std::string_view text, std::size_t i);

// The character that ends just before byte offset `i` (> 0).
CharAt char_before(std::string_view text, std::size_t i);

void append_utf8(std::string& out, char32_t cp);

// ".", "!", "?" or "…".
bool is_sentence_end(char32_t c);
// Unicode White_Space.
bool is_white_space(char32_t c);
// General category Mark.
bool is_mark(char32_t c);
// Letter or Number general category.
bool is_letter_or_number(char32_t c);
// A to Z, or an upper-case letter (Uppercase property) from U+00C0 to U+1F3FF.
bool is_upper_initial(char32_t c);

// White_Space removed at both ends (or only at the end).
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of characters (code points).
std::size_t char_count(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);
// NFC, then full lower-casing in the root locale (context-sensitive final
// sigma; a dotted capital I becomes i with a combining dot).
std::string nfc_lower(std::string_view text);
// Full lower-casing in the root locale.
std::string lower(std::string_view text);

// Some character is alphabetic or numeric in the Unicode sense.
bool has_letter_or_digit(std::string_view text);

// Text bytes over the size of their zlib stream (DEFLATE level 6, header and
// Adler-32 trailer included; a zero size counts as 1). 0 for an empty text.
double compression_ratio(std::string_view text);

}  // namespace fenro::text
