#include <gtest/gtest.h>

#include "fenro-core/languages.h"

namespace fenro {
namespace {

TEST(Languages, TableHoldsTheEnginesCodesInOrder) {
  EXPECT_EQ(kLanguageCodes.front(), "en");
  EXPECT_EQ(kLanguageCodes[1], "zh");
  EXPECT_EQ(kLanguageCodes.back(), "yue");
  EXPECT_EQ(language_index("haw"), 93u);
  EXPECT_FALSE(is_language_code("EN"));
  EXPECT_FALSE(is_language_code(""));
}

TEST(Languages, PushLanguageRenamesSkipsAndKeepsFirstPosition) {
  struct Case {
    std::vector<std::string_view> pushed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"c", "posix", ""}, {}},
      {{"nb", "nn"}, {"no"}},
      {{"no", "nb"}, {"no"}},
      {{"iw", "he"}, {"he"}},
      {{"fil", "tl"}, {"tl"}},
      {{"jv"}, {"jw"}},
      {{"cs", "fi", "nbx", "nno"}, {"cs", "fi", "nbx", "nno"}},
      {{"de", "en", "de"}, {"de", "en"}},
      {{"xx"}, {"xx"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list;
    for (auto p : c.pushed) push_language(list, p);
    EXPECT_EQ(list, c.expected);
  }
}

TEST(Languages, NormalizeTrimsUnicodeBlanksAndLowerCasesInTheRootLocale) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {" DE ", "de"},
      {"\u00a0en\u3000", "en"},         // no-break and ideographic spaces
      {"\u2028fr\u0085", "fr"},         // line separator and NEL are white space
      {"\u212Ao", "ko"},                // Kelvin sign lower-cases to k
      {"TR", "tr"},
      {"\u0130t", std::nullopt},        // dotted capital I is not "it"
      {"xx", std::nullopt},
      {"", std::nullopt},
      {"e n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_language_code(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace fenro
