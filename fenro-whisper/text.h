// Small text helpers for what crosses from the engine library.
#pragma once

#include <string>
#include <string_view>

namespace fenro::whisper {

// The bytes as UTF-8 text: every byte sequence that is not valid UTF-8 becomes
// one U+FFFD replacement character (per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);

// lossy_utf8 of a NUL-terminated text; a null pointer gives an empty text.
std::string lossy_utf8(const char* text);

// Without white space (blank, tab, line breaks, form feed, vertical tab) at
// the end / at both ends.
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace fenro::whisper
