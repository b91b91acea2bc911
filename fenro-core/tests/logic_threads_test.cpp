// The recognition session runs post-processing on its chunk worker and on the
// finisher at the same time: the shared catalogue, the compiled patterns and
// the vocabulary rules must give the same results from several threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fenro-core/language_plan.h"
#include "fenro-core/postprocessing/cleanup.h"
#include "fenro-core/postprocessing/hallucinations.h"
#include "fenro-core/postprocessing/joining.h"

namespace {

using namespace fenro::postprocessing;

TEST(LogicThreads, PostprocessFromSeveralThreadsAtOnce) {
  const std::vector<std::string> inputs = {
      "— English terms: deploy, pull request.\n— Сделай pull request для GPT. [Music] Thank you for watching.",
      "«Привет», — сказал он. — Как дела? Субтитры сделал Иван.",
      "Wait...what? I was going to... Then we left. ♪♫ The end…",
      "Mr. X. Y went to the gpt meeting. Спасибо.",
  };
  std::vector<PhraseSets> first_sets(8);
  const PostprocessContext ctx{catalog_phrase_sets(), vocabulary_rules({{"gpt", "GPT"}, {"pull request", "PR"}}),
                               fenro::initial_prompt(fenro::language_plan({"ru"}, {}))};
  std::vector<std::string> want;
  for (const auto& in : inputs) want.push_back(join_chunk_texts({postprocess(ctx, in)}, false));

  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      first_sets[t] = catalog_phrase_sets();
      for (int round = 0; round < 50; ++round) {
        for (const auto& in : inputs) {
          auto out = join_chunk_texts({postprocess(ctx, in)}, false);
          if (round == 0) got[t].push_back(std::move(out));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(got[t], want) << t;
    EXPECT_EQ(first_sets[t], ctx.phrases) << t;
  }
  EXPECT_EQ(want[0], "Сделай PR для GPT.");
}

}  // namespace
