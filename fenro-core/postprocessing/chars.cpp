#include "fenro-core/postprocessing/chars.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <vector>

namespace fenro::text {

CharAt char_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size() > INT32_MAX ? INT32_MAX : text.size());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(s, pos, n, c);
  if (c < 0) c = 0xFFFD;
  return {static_cast<char32_t>(c), static_cast<std::size_t>(pos) - i};
}

CharAt char_before(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_PREV(s, 0, pos, c);
  if (c < 0) c = 0xFFFD;
  return {static_cast<char32_t>(c), i - static_cast<std::size_t>(pos)};
}

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(cp), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(len));
}

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool is_letter_or_number(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_upper_initial(char32_t c) {
  if (c >= U'A' && c <= U'Z') return true;
  return c >= 0xC0 && c <= 0x1F3FF && u_isUUppercase(static_cast<UChar32>(c));
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    auto ch = char_before(text, end);
    if (!is_white_space(ch.cp)) break;
    end -= ch.len;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto ch = char_at(text, start);
    if (!is_white_space(ch.cp)) break;
    start += ch.len;
  }
  return trim_end(text.substr(start));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += char_at(text, i).len) ++n;
  return n;
}

namespace {

icu::UnicodeString to_unicode(std::string_view text) {
  // Invalid UTF-8 becomes U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString nfc_unicode(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString u = to_unicode(text);
  if (U_FAILURE(status) || norm == nullptr) return u;
  icu::UnicodeString out = norm->normalize(u, status);
  return U_FAILURE(status) ? u : out;
}

}  // namespace

std::string nfc(std::string_view text) { return to_utf8(nfc_unicode(text)); }

std::string nfc_lower(std::string_view text) {
  icu::UnicodeString u = nfc_unicode(text);
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string lower(std::string_view text) {
  icu::UnicodeString u = to_unicode(text);
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

bool has_letter_or_digit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto ch = char_at(text, i);
    auto c = static_cast<UChar32>(ch.cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0) return true;
    i += ch.len;
  }
  return false;
}

double compression_ratio(std::string_view text) {
  if (text.empty()) return 0.0;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> buf(size);
  if (compress2(buf.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6) !=
      Z_OK) {
    return 0.0;
  }
  return static_cast<double>(text.size()) / static_cast<double>(size == 0 ? 1 : size);
}

}  // namespace fenro::text
