#include "fenro-core/languages.h"

#include <algorithm>

namespace fenro {

const std::array<std::string_view, 100> kLanguageCodes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

std::optional<std::size_t> language_index(std::string_view code) {
  auto it = std::find(kLanguageCodes.begin(), kLanguageCodes.end(), code);
  if (it == kLanguageCodes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kLanguageCodes.begin());
}

void push_language(std::vector<std::string>& list, std::string_view candidate) {
  if (candidate.empty() || candidate == "c" || candidate == "posix") return;
  std::string_view code = candidate;
  if (code == "nb" || code == "nn") code = "no";
  else if (code == "jv") code = "jw";
  else if (code == "iw") code = "he";
  else if (code == "fil") code = "tl";
  if (std::find(list.begin(), list.end(), code) != list.end()) return;
  list.emplace_back(code);
}

}  // namespace fenro

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace fenro {

std::optional<std::string> normalize_language_code(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t start = 0, end = s.length();
  while (start < end) {
    UChar32 c = s.char32At(start);
    if (!u_isUWhiteSpace(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    UChar32 c = s.char32At(end - 1);
    if (!u_isUWhiteSpace(c)) break;
    end -= U16_LENGTH(c);
  }
  icu::UnicodeString trimmed = s.tempSubStringBetween(start, end);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  if (!is_language_code(out)) return std::nullopt;
  return out;
}

}  // namespace fenro
