// Text matching, sentence splitting, the hallucination catalogue, transcript
// post-processing, chunk joining, vocabulary and the language plan.
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <vector>

#include "fenro-core/language_plan.h"
#include "fenro-core/postprocessing/chars.h"
#include "fenro-core/postprocessing/cleanup.h"
#include "fenro-core/postprocessing/hallucinations.h"
#include "fenro-core/postprocessing/joining.h"
#include "fenro-core/postprocessing/prompt_echo.h"
#include "fenro-core/postprocessing/vocabulary.h"

namespace {

using namespace fenro;
using namespace fenro::postprocessing;
using Strings = std::vector<std::string>;

TEST(NormalizeForMatch, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" ÉTÉ ", "été"},
      {"E\u0301TE\u0301", "\u00e9t\u00e9"},  // decomposed accents are composed first
      {"3 cats", "cats"},
      {"«Да!»", "да"},
      {"", ""},
      {"Hello, World!", "hello world"},
      {"it's", "its"},
      {"twenty-one", "twentyone"},
      {"İstanbul", "i\u0307stanbul"},        // root-locale lower-casing keeps the dot
      {"DIŞ KAPI", "diş kapi"},                // not the Turkish dotless ı
      {"ΟΔΟΣ ΣΟΦΙΑΣ", "οδο\u03c2 σοφια\u03c2"},  // final sigma
      {"5 \u212Am", "km"},                      // the Kelvin sign is K
      {"Hello\u00A0world", "helloworld"},      // a no-break space is not a blank
      {"one\u0085two\u2028three\tfour\nfive", "onetwothreefourfive"},
      {"  a   b  ", "a b"},
      {"x\xFFy", "xy"},                         // an invalid byte is no letter
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_for_match(c.in), c.want) << c.in;
}

TEST(NormalizeForMatch, NeverUsesTheDefaultLocale) {
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), st);
  EXPECT_EQ(normalize_for_match("DIŞ İÇ"), "diş i\u0307ç");
  EXPECT_EQ(text::lower("ID"), "id");
  icu::Locale::setDefault(saved, st);
}

TEST(VisibleLength, MarksDoNotCount) {
  EXPECT_EQ(visible_length("e\u0301te\u0301"), 3u);
  EXPECT_EQ(visible_length("i\u0307"), 1u);
  EXPECT_EQ(visible_length("привет"), 6u);
  EXPECT_EQ(visible_length(""), 0u);
}

TEST(SplitSentences, Table) {
  struct Case {
    std::string in;
    Strings want;
  } cases[] = {
      {"Hi. J. Smith came! Ok?", {"Hi.", "J. Smith came!", "Ok?"}},
      {"Wait...what", {"Wait...what"}},
      {"version 1.2 is out.", {"version 1.2 is out."}},
      {"a.b. c", {"a.b.", "c"}},
      {"Mr. X. Y went.", {"Mr.", "X. Y went."}},
      {"…", {"…"}},
      {"One.\u0085Two.", {"One.", "Two."}},
      {"One.\u2028Two!\u2029Three", {"One.", "Two!", "Three"}},
      {"One.\u00A0Two.", {"One.", "Two."}},
      {"He said \"no.\" Then", {"He said \"no.\" Then"}},
      {"Я. Петров пришёл. Всё", {"Я. Петров пришёл.", "Всё"}},
      {"E\u0301. Zola wrote.", {"E\u0301. Zola wrote."}},
      {"j. smith", {"j.", "smith"}},
      {"Really?! Yes.", {"Really?!", "Yes."}},
      {"   ", {}},
      {"", {}},
      {"  tail without end  ", {"tail without end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sentences(c.in), c.want) << c.in;
}

const std::string kPrompt(kMixedLanguagePrompt);

TEST(PromptEcho, DropEchoedSentences) {
  EXPECT_EQ(drop_echoed_sentences("English terms: deploy, pull request. Production.", kPrompt), "Production.");
  EXPECT_EQ(drop_echoed_sentences("Production.", kPrompt), "Production.");
  EXPECT_EQ(drop_echoed_sentences("Русская речь с English terms. Дальше.", kPrompt), "Дальше.");
  EXPECT_EQ(drop_echoed_sentences("  a  b. ", std::nullopt), "  a  b. ");
  EXPECT_EQ(drop_echoed_sentences("  a  b. ", std::string()), "  a  b. ");
}

TEST(PromptEcho, EchoSentence) {
  const PhraseSets sets = catalog_phrase_sets();
  EXPECT_EQ(echo_sentence("Всё готово. Спасибо.", "", sets), std::optional<std::string>("Спасибо."));
  EXPECT_EQ(echo_sentence("Bye-bye!", "anything", sets), std::optional<std::string>("Bye-bye!"));
  // Twelve letters inside a longer word are no echo; as whole words they are.
  EXPECT_EQ(echo_sentence("Abcdef ghijkl.", "xabcdef ghijklx", sets), std::nullopt);
  EXPECT_EQ(echo_sentence("Abcdef ghijkl.", "we said abcdef, ghijkl today", sets),
            std::optional<std::string>("Abcdef ghijkl."));
  EXPECT_EQ(echo_sentence("Deploy to production. Deploy to production.", "", sets),
            std::optional<std::string>("Deploy to production."));
  EXPECT_EQ(echo_sentence("Short one. Short one.", "", sets), std::nullopt);  // 11 visible characters or fewer
  EXPECT_EQ(echo_sentence("", "x", sets), std::nullopt);
}

TEST(PromptEcho, StripPromptEcho) {
  PostprocessContext ctx{catalog_phrase_sets(), {}, kPrompt};
  Transcript plain;
  plain.segments.push_back({"x", 0.0, 1.0, 0.1f, -0.2f});
  Transcript silent;
  silent.segments.push_back({"x", 0.0, 1.0, 0.7f, -1.5f});

  const std::string short_run(39, 'a');
  const std::string long_run(400, 'a');
  EXPECT_EQ(strip_prompt_echo(short_run, "", plain, ctx), std::nullopt);
  EXPECT_EQ(strip_prompt_echo(short_run, "", silent, ctx), std::optional<std::string>(short_run));
  EXPECT_EQ(strip_prompt_echo("First part. " + long_run, "", plain, ctx), std::optional<std::string>(long_run));
  EXPECT_EQ(strip_prompt_echo("We moved the meeting to Thursday because the room was booked.", "", plain, ctx),
            std::nullopt);
  EXPECT_EQ(strip_prompt_echo("Ok. Thank you.", "", Transcript{}, ctx), std::optional<std::string>("Thank you."));
}

TEST(PromptEcho, CollapseDropAndCompare) {
  // (One-letter sentences would read as initials, so the sentences have words.)
  EXPECT_EQ(collapse_repeated_sentences("Hello there. Go on. Go on."), "Hello there. Go on. Go on.");
  EXPECT_EQ(collapse_repeated_sentences("Hello there. Go on. Go on. Go on."), "Hello there. Go on.");
  EXPECT_EQ(collapse_repeated_sentences("Go on. Go on. Go on."), "Go on.");
  EXPECT_EQ(collapse_repeated_sentences("Go on! go on. Go on?"), "Go on!");
  EXPECT_EQ(collapse_repeated_sentences("1. 2. 3."), "1. 2. 3.");  // empty normal form
  EXPECT_EQ(collapse_repeated_sentences("  "), "  ");

  EXPECT_EQ(drop_last_sentence("One. Two. Three."), "One. Two.");
  EXPECT_EQ(drop_last_sentence("One."), "");
  EXPECT_EQ(drop_last_sentence(""), "");

  EXPECT_TRUE(compare_word_lists("the big test", "a test"));
  EXPECT_FALSE(compare_word_lists("ok", ""));
  EXPECT_TRUE(compare_word_lists("?!…", "whatever"));
  EXPECT_TRUE(compare_word_lists("alpha bravo charlie delta echo", "alpha bravo charlie"));  // 3 of 5
  EXPECT_FALSE(compare_word_lists("one two three four five", "one two three"));  // long words: 1 of 3
  EXPECT_FALSE(compare_word_lists("alpha bravo charlie delta epsilon", "alpha bravo"));  // 2 of 5
  EXPECT_TRUE(compare_word_lists("Привет, мир!", "привет мир"));
}

TEST(Catalogue, BuiltIn) {
  const std::string_view text = builtin_catalog_text();
  EXPECT_EQ(text.size(), 1135u);
  EXPECT_EQ(text.back(), '\n');
  auto read = read_catalog(text);
  ASSERT_TRUE(read.catalog) << read.error;
  EXPECT_EQ(read.catalog->version, 1u);
  ASSERT_EQ(read.catalog->unheard.size(), 4u);
  EXPECT_EQ(read.catalog->unheard[2].first, "pt");

  const PhraseSets sets = catalog_phrase_sets();
  EXPECT_EQ(sets, build_phrase_sets(*read.catalog));
  EXPECT_EQ(sets.prefixes, (Strings{"субтитры сделал", "субтитры создавал", "редактор субтитров", "субтитры подготовил"}));
  EXPECT_EQ(sets.exact.size(), 8u);
  EXPECT_TRUE(sets.exact.contains("thank you for watching"));
  EXPECT_TRUE(sets.exact.contains("тише"));
  EXPECT_EQ(sets.unheard.size(), 21u);
  EXPECT_TRUE(sets.unheard.contains("byebye"));
  EXPECT_TRUE(sets.unheard.contains("adiós"));
  EXPECT_TRUE(is_catalogue_phrase(sets, "Спасибо!"));
  EXPECT_FALSE(is_catalogue_phrase(sets, "Thank you for watching."));
}

TEST(Catalogue, StrictReading) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  } cases[] = {
      {"without unheard", R"({"version": 1, "phrases": {"en": ["Hello there"]}})", true},
      {"unknown keys skipped", R"({"note": [1], "version": 2, "phrases": {}})", true},
      {"array form", R"([1, {"en": ["Hi *"]}, {"es": ["Gracias"]}])", true},
      {"array form without unheard", R"([1, {"en": ["Hi"]}])", true},
      {"trailing white space", "{\"version\": 1, \"phrases\": {}}\n\t ", true},
      {"without phrases", R"({"version": 1, "unheard": {}})", false},
      {"without version", R"({"phrases": {}})", false},
      {"duplicate key", R"({"version": 1, "version": 1, "phrases": {}})", false},
      {"duplicate language", R"({"version": 1, "phrases": {"en": ["a"], "en": ["b"]}})", false},
      {"trailing characters", R"({"version": 1, "phrases": {}} x)", false},
      {"version as text", R"({"version": "1", "phrases": {}})", false},
      {"negative version", R"({"version": -1, "phrases": {}})", false},
      {"entry not a text", R"({"version": 1, "phrases": {"en": [1]}})", false},
      {"another structure", R"("catalogue")", false},
      {"array too long", R"([1, {}, {}, {}])", false},
      {"not JSON", "{", false},
      {"nested too deeply", std::string(100000, '[') + std::string(100000, ']'), false},
  };
  for (const auto& c : cases) {
    auto r = read_catalog(c.json);
    EXPECT_EQ(r.catalog.has_value(), c.ok) << c.name << ": " << r.error;
    if (!c.ok) {
      EXPECT_FALSE(r.error.empty()) << c.name;
    }
  }

  auto no_unheard = read_catalog(R"({"version": 1, "phrases": {"en": ["Hello there", " *", "Credits by *"]}})");
  ASSERT_TRUE(no_unheard.catalog);
  auto sets = build_phrase_sets(*no_unheard.catalog);
  EXPECT_TRUE(sets.unheard.empty());
  EXPECT_EQ(sets.prefixes, Strings{"credits by"});  // " *" alone gives no prefix
  EXPECT_EQ(sets.exact, (std::set<std::string>{"hello there"}));

  auto array = read_catalog(R"([1, {"en": ["Hi *"]}, {"es": ["Gracias *"]}])");
  ASSERT_TRUE(array.catalog);
  auto array_sets = build_phrase_sets(*array.catalog);
  EXPECT_EQ(array_sets.prefixes, Strings{"hi"});
  EXPECT_TRUE(array_sets.unheard.contains("gracias"));  // no prefix form in unheard
}

TEST(JoinDialogue, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"— Привет.\n— Как дела?", "Привет.\nКак дела?"},
      {"- Hi.\r\n- Hello.", "Hi.\n\nHello."},
      {"Он сказал. — нет", "Он сказал. — нет"},
      {"Он сказал. — Нет.", "Он сказал. Нет."},
      {"Да! –Конечно", "Да! Конечно"},
      {"  a \t b\u00A0\u00A0c  \n\n d  ", "a b c\n\nd"},
      {"«Привет.»", "Привет."},
      {"«Привет».", "Привет."},
      {"“Yes”!", "Yes!"},
      {"„Ja“", "Ja"},
      {"\"Hello\"", "Hello"},
      {"'Hi there.'", "Hi there."},
      {"«Да «нет» да»", "«Да «нет» да»"},
      {"\".", "\"."},
      {"\"\"", "\"\""},
      {"« »", "« »"},
      {"«Hi\"", "«Hi\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_dialogue(c.in), c.want) << c.in;
}

PostprocessContext plain_context() { return PostprocessContext{catalog_phrase_sets(), {}, std::nullopt}; }

TEST(CleanText, MarkersAndFormulas) {
  const auto ctx = plain_context();
  const std::string ya60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "я";
    return s;
  }();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[Music]", ""},
      {"Hello [Music] world .", "Hello world."},
      {"Hello , world", "Hello , world"},  // the space rules run only after a removal
      {"*laughs* Fine ♪♫ ok ,", "Fine ok,"},
      {"[" + ya60 + "] Текст", "Текст"},            // 60 characters (120 bytes): a marker
      {"[" + ya60 + "я] Текст", "[" + ya60 + "я] Текст"},  // 61: not a marker
      {"[" + std::string(61, 'x') + "]", "[" + std::string(61, 'x') + "]"},
      {"[a\nb] c", "[a\nb] c"},
      {"Good. Thank you for watching.", "Good."},
      {"Good. thank you for watching!", "Good."},
      {"Текст. Субтитры сделал Иван Петров.", "Текст."},
      {"Текст. Субтитры сделал А. Петров. Редактор субтитров Мария.", "Текст."},
      {"Субтитры сделал Иван. Текст.", "Субтитры сделал Иван. Текст."},
      {"Всё. Спасибо.", "Всё. Спасибо."},  // unheard entries stay here
      {"Thank you for watching.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(ctx, c.in), c.want) << c.in;
}

TEST(Vocabulary, LiteralWholeWordReplacement) {
  auto rules = vocabulary_rules({{" gpt ", "GPT"}, {"c++", "C++"}, {"  ", "x"}, {"\xFF", "bad"}, {"привет", "$1 Hi \\1"}});
  ASSERT_EQ(rules.size(), 3u);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"gpt, Gpt and GPT", "GPT, GPT and GPT"},
      {"gpts chatgpt gpt4 1gpt", "gpts chatgpt gpt4 1gpt"},
      {"gptgpt gpt", "gptgpt GPT"},
      {"I like c++ and C++.", "I like C++ and C++."},
      {"cxx c+", "cxx c+"},
      {"ПРИВЕТ, мир", "$1 Hi \\1, мир"},  // replacement inserted literally
      {"ёпривет", "ёпривет"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_vocabulary(rules, c.in), c.want) << c.in;

  auto chain = vocabulary_rules({{"a", "b"}, {"b", "c"}});
  EXPECT_EQ(apply_vocabulary(chain, "a b"), "c c");
  auto sigma = vocabulary_rules({{"σοφια", "Sofia"}});
  EXPECT_EQ(apply_vocabulary(sigma, "ΣΟΦΙΑ!"), "Sofia!");
}

TEST(Postprocess, StagesInOrder) {
  PostprocessContext ctx{catalog_phrase_sets(), vocabulary_rules({{"pull request", "PR"}}), kPrompt};
  EXPECT_EQ(postprocess(ctx, "— English terms: deploy, pull request.\n— Сделай pull request. [Music] Thank you for watching."),
            "Сделай PR.");
  EXPECT_EQ(postprocess(ctx, "«Production.»"), "Production.");
  EXPECT_EQ(postprocess(plain_context(), "   "), "");
}

TEST(JoinChunkTexts, Ellipses) {
  struct Case {
    Strings texts;
    bool for_context;
    std::string want;
  } cases[] = {
      {{"I was going to...", "Then we left"}, false, "I was going to. Then we left"},
      {{"I was going to...", "and then"}, false, "I was going to and then"},
      {{"The end..."}, false, "The end..."},
      {{"The end..."}, true, "The end"},
      {{"The end\u2026"}, false, "The end..."},
      {{"The end\u2026"}, true, "The end"},
      {{"Really?..", "Yes"}, false, "Really? Yes"},
      {{"...", "..."}, false, ""},
      {{"...and so"}, false, "and so"},
      {{"a.b", "c"}, false, "a.b c"},
      {{"a  b ", "  c"}, false, "a b c"},
      {{"Hm…. Ёлки"}, true, "Hm. Ёлки"},
      // An ellipsis without a blank after it keeps the words apart.
      {{"Wait...what"}, false, "Wait what"},
      {{"1...5"}, true, "1 5"},
      {{"Wait...What"}, false, "Wait. What"},
      {{"Wait... what"}, false, "Wait what"},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_chunk_texts(c.texts, c.for_context), c.want) << c.texts.size() << " " << c.want;
  }
}

TEST(LanguagePlan, FromCodes) {
  const std::optional<std::string> mixed{std::string(kMixedLanguagePrompt)};
  struct Case {
    const char* name;
    Strings codes;
    std::optional<std::string> language;
    Strings allowed;
    std::optional<std::string> prompt;
  } cases[] = {
      {"ru twice", {" RU ", "ru"}, "ru", {"ru"}, mixed},
      {"en alone", {"en"}, "en", {}, std::nullopt},
      {"de alone", {"DE"}, "de", {"de"}, std::nullopt},
      {"de and ru", {"de", "ru"}, std::nullopt, {"de", "ru"}, mixed},
      {"de and fr", {"de", " fr", "DE"}, std::nullopt, {"de", "fr"}, std::nullopt},
      {"blank only", {"", "  "}, std::nullopt, {}, std::nullopt},
      {"none", {}, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = language_plan(c.codes, {"k8s"});
    EXPECT_EQ(plan.language, c.language) << c.name;
    EXPECT_EQ(plan.allowed, c.allowed) << c.name;
    EXPECT_EQ(plan.prompt, c.prompt) << c.name;
    EXPECT_EQ(plan.terms, Strings{"k8s"}) << c.name;
    EXPECT_EQ(plan.context, std::nullopt) << c.name;
    EXPECT_EQ(plan.decode_settings, DecodeSettings{}) << c.name;
  }
  EXPECT_EQ(language_plan({"  "}, {}), language_plan({}, {}));

  EXPECT_EQ(default_language_plan(0, {}).allowed, (Strings{"ru", "en"}));
  EXPECT_EQ(default_language_plan(0, {}).prompt, mixed);
  EXPECT_EQ(default_language_plan(0, {}).language, std::nullopt);
  EXPECT_EQ(default_language_plan(1, {}).language, std::optional<std::string>("en"));
  EXPECT_EQ(default_language_plan(7, {}).language, std::optional<std::string>("pt"));
  EXPECT_TRUE(default_language_plan(7, {}).allowed.empty());
  EXPECT_EQ(default_language_plan(7, {}).prompt, std::nullopt);
}

TEST(LanguagePlan, DecodeSettingsDefaults) {
  const DecodeSettings d = language_plan({}, {}).decode_settings;
  EXPECT_EQ(d.entropy_threshold, std::optional<float>(2.4f));
  EXPECT_EQ(d.logprob_threshold, std::optional<float>(-1.0f));
  EXPECT_EQ(d.no_speech_threshold, std::optional<float>(0.6f));
  EXPECT_EQ(d.temperature, 0.0f);
  EXPECT_EQ(d.temperature_step, 0.2f);
  EXPECT_EQ(d.fallback_count, 3);
  EXPECT_EQ(d.switch_1, 1);
  EXPECT_EQ(d.switch_2, 0);
  EXPECT_EQ(d.switch_3, 1);
}

TEST(LanguagePlan, InitialPrompt) {
  const std::string base(kMixedLanguagePrompt);
  EXPECT_EQ(base.size(), 75u);
  auto ru = language_plan({"ru"}, {"k8s"});
  EXPECT_EQ(initial_prompt(ru), base + " В разговоре упоминается k8s.");
  ru.terms = {" a ", "b", "c"};
  EXPECT_EQ(initial_prompt(ru), base + " В разговоре упоминаются a, b и c.");
  auto de = language_plan({"de"}, {" a ", "b", "", "c", "b"});
  EXPECT_EQ(initial_prompt(de), "Glossary: a, b, c, b.");
  de.terms = {"  ", ""};
  EXPECT_EQ(initial_prompt(de), std::nullopt);
  de.context = "   ";
  EXPECT_EQ(initial_prompt(de), std::nullopt);
  de.terms = {"x"};
  de.context = " earlier text ";
  EXPECT_EQ(initial_prompt(de), "Glossary: x. earlier text");
  auto other = language_plan({"de"}, {"x"});
  other.prompt = base + " ";  // not byte for byte the base prompt
  EXPECT_EQ(initial_prompt(other), base + " Glossary: x.");
}

TEST(LanguagePlan, DecodeOptions) {
  auto auto_plan = language_plan({"de", "ru"}, {});
  auto_plan.decode_settings.fallback_count = 0;
  auto_plan.context = "before";
  DecodeOptions o = decode_options(auto_plan);
  EXPECT_EQ(o.language, std::nullopt);
  EXPECT_EQ(o.prompt, std::string(kMixedLanguagePrompt) + " before");
  EXPECT_EQ(o.fallback_count, 0);
  EXPECT_EQ(o.entropy_threshold, std::optional<float>(2.4f));
  auto en = decode_options(language_plan({"en"}, {}));
  EXPECT_EQ(en.language, std::optional<std::string>("en"));
  EXPECT_EQ(en.prompt, std::nullopt);
}

TEST(Chars, HasLetterOrDigitAndCompression) {
  EXPECT_FALSE(text::has_letter_or_digit("... !?"));
  EXPECT_TRUE(text::has_letter_or_digit("…٣"));
  EXPECT_TRUE(text::has_letter_or_digit("ж"));
  std::string loop;
  for (int i = 0; i < 30; ++i) loop += "la ";
  EXPECT_GT(text::compression_ratio(loop), 5.0);
  EXPECT_LT(text::compression_ratio("We moved the meeting to Thursday because the room was booked."), 1.0);
}

}  // namespace
