// Targets: the energy detector and chunker at least 2 000× real time on one
// core (600 s of audio in 300 ms or less); post-processing of a 10 000-word
// transcript under 20 ms.
#include <benchmark/benchmark.h>

#include "bench/dictation_audio.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fenro-core/language_plan.h"
#include "fenro-core/postprocessing/cleanup.h"
#include "fenro-core/postprocessing/joining.h"
#include "fenro-core/vad/chunker.h"

namespace {

using fenro::bench::dictation_audio;

void BM_EnergyChunker600s(benchmark::State& state) {
  static const std::vector<float> audio = dictation_audio(600.0);
  std::size_t cuts = 0;
  for (auto _ : state) {
    fenro::vad::Chunker chunker;
    // The session pushes what each 15 ms turn of the controller drained.
    for (std::size_t i = 0; i < audio.size(); i += 240) {
      auto got = chunker.push(std::span<const float>(audio).subspan(i, std::min<std::size_t>(240, audio.size() - i)));
      cuts += got.size();
    }
    benchmark::DoNotOptimize(cuts);
  }
  state.counters["realtime_x"] = benchmark::Counter(600.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["cuts"] = static_cast<double>(cuts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EnergyChunker600s)->Unit(benchmark::kMillisecond);

std::string transcript_words(std::size_t words) {
  static const char* const kSentences[] = {
      "Мы обсудили план на следующую неделю и решили начать с тестов.",
      "Then we deploy the new build to production after the review.",
      "«Привет», — сказал он, и мы пошли дальше по улице.",
      "Please open a pull request for the GPT integration [Music] today.",
      "Das Ergebnis war überraschend gut, aber noch nicht fertig…",
      "Mr. J. Smith asked whether version 1.2 is out yet?",
  };
  std::string text;
  std::size_t count = 0, k = 0;
  while (count < words) {
    const std::string s = kSentences[k++ % 6];
    if (!text.empty()) text += ' ';
    text += s;
    for (char c : s) count += c == ' ' ? 1 : 0;
    ++count;
  }
  return text + " Thank you for watching.";
}

void BM_Postprocess10000Words(benchmark::State& state) {
  using namespace fenro::postprocessing;
  const auto plan = fenro::language_plan({"ru", "en"}, {});
  const PostprocessContext ctx{catalog_phrase_sets(),
                               vocabulary_rules({{"gpt", "GPT"}, {"pull request", "PR"}, {"c++", "C++"}}),
                               fenro::initial_prompt(plan)};
  const std::string text = transcript_words(10000);
  for (auto _ : state) {
    auto out = postprocess(ctx, text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Postprocess10000Words)->Unit(benchmark::kMillisecond);

void BM_JoinChunkTexts10000Words(benchmark::State& state) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 500; ++i) chunks.push_back("and so we went on with the plan for the day… Then we");
  for (auto _ : state) {
    auto out = fenro::postprocessing::join_chunk_texts(chunks, false);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JoinChunkTexts10000Words)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
