// Writes a whisper.cpp model file with seeded random weights.
//   fenro-make-model speech PATH [tiny|large-v3-turbo] [f32|f16|q5_0] [SEED]
//   fenro-make-model detector PATH [SEED]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fenro-whisper/tools/model_writer.h"

using namespace fenro::whisper::tools;

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: fenro-make-model speech PATH [tiny|large-v3-turbo] [f32|f16|q5_0] [SEED]\n"
               "       fenro-make-model detector PATH [SEED]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string kind = argv[1];
  const std::string path = argv[2];
  WriteOptions options;
  std::string why;
  bool ok = false;
  if (kind == "speech") {
    const std::string size = argc > 3 ? argv[3] : "tiny";
    const std::string type = argc > 4 ? argv[4] : "f16";
    if (argc > 5) options.seed = std::strtoull(argv[5], nullptr, 10);
    WeightType weights;
    if (type == "f32") weights = WeightType::F32;
    else if (type == "f16") weights = WeightType::F16;
    else if (type == "q5_0") weights = WeightType::Q5_0;
    else return usage();
    SpeechModelShape shape;
    if (size == "tiny") shape = SpeechModelShape::tiny();
    else if (size == "large-v3-turbo") shape = SpeechModelShape::large_v3_turbo(weights);
    else return usage();
    shape.weights = weights;
    ok = write_speech_model(path, shape, options, &why);
  } else if (kind == "detector") {
    if (argc > 3) options.seed = std::strtoull(argv[3], nullptr, 10);
    ok = write_detector_model(path, options, &why);
  } else {
    return usage();
  }
  if (!ok) {
    std::fprintf(stderr, "fenro-make-model: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
