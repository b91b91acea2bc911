// The WAV reader (byte-level fixtures for every error, espeak-ng + sox files
// for the real encodings) and the real-time test-file feeder.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>

#include "fenro-audio/wav.h"
#include "support.h"

namespace fenro::audio {
namespace {

using fenro::log::Level;
using Bytes = std::vector<unsigned char>;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
void chunk(Bytes& b, const char* id, const Bytes& body, std::optional<std::uint32_t> claimed = std::nullopt,
           bool pad = true) {
  b.insert(b.end(), id, id + 4);
  put32(b, claimed ? *claimed : static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (pad && (body.size() & 1)) b.push_back(0);
}
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               std::size_t size = 16) {
  Bytes b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * bits / 8);
  put16(b, static_cast<std::uint16_t>(channels * bits / 8));
  put16(b, bits);
  b.resize(size, 0);
  return b;
}
Bytes riff() {
  Bytes b = {'R', 'I', 'F', 'F'};
  put32(b, 0);
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  return b;
}
Bytes pcm16(std::initializer_list<std::int16_t> v) {
  Bytes b;
  for (auto s : v) put16(b, static_cast<std::uint16_t>(s));
  return b;
}

class Wav : public ::testing::Test {
 protected:
  void SetUp() override {
    test::capture_logs();
    dir = test::temp_dir("wav");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const Bytes& b) {
    auto p = dir / name;
    test::write_bytes(p, b);
    return p.string();
  }
  std::filesystem::path dir;
};

TEST_F(Wav, EveryReaderErrorHasItsText) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;  // "{}" stands for the path
  };
  std::vector<Case> cases;
  cases.push_back({"short", Bytes{'R', 'I', 'F', 'F', 0, 0}, "{} is not a WAV file"});
  {
    Bytes b = riff();
    b[0] = 'X';
    cases.push_back({"not-riff", b, "{} is not a WAV file"});
  }
  {
    Bytes b = riff();
    b[8] = 'A';
    cases.push_back({"not-wave", b, "{} is not a WAV file"});
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(1, 1, 16000, 16));
    cases.push_back({"no-data", b, "no data chunk in the WAV file"});
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(1, 1, 16000, 16));
    b.insert(b.end(), {'d', 'a', 't'});  // under 8 bytes of header left
    cases.push_back({"short-header", b, "no data chunk in the WAV file"});
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(1, 1, 16000, 16));
    chunk(b, "data", pcm16({1, 2}), 4096);  // a recorder that never fixed its sizes
    cases.push_back({"truncated", b, "truncated WAV chunk"});
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(1, 1, 16000, 16));
    chunk(b, "data", pcm16({1, 2}), 0xFFFFFFF8u);  // would wrap a 32-bit walk
    cases.push_back({"absurd-size", b, "truncated WAV chunk"});
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(1, 1, 16000, 16, 14));
    chunk(b, "data", pcm16({1, 2}));
    cases.push_back({"short-fmt", b, "WAV data before its format"});
  }
  {
    Bytes b = riff();
    chunk(b, "data", pcm16({1, 2}));
    cases.push_back({"data-first", b, "WAV data before its format"});
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(1, 1, 16000, 24));
    chunk(b, "data", Bytes(6, 0));
    cases.push_back({"pcm24", b, "unsupported WAV encoding (format 1, 24 bits)"});
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(65534, 2, 48000, 16, 40));
    chunk(b, "data", Bytes(8, 0));
    cases.push_back({"extensible", b, "unsupported WAV encoding (format 65534, 16 bits)"});
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(3, 1, 16000, 64));
    chunk(b, "data", Bytes(8, 0));
    cases.push_back({"float64", b, "unsupported WAV encoding (format 3, 64 bits)"});
  }
  {
    Bytes b = riff();
    chunk(b, "fmt ", fmt_body(1, 1, 0, 16));
    chunk(b, "data", pcm16({1}));
    cases.push_back({"zero-rate", b, "WAV with a zero sample rate"});
  }
  for (const auto& c : cases) {
    std::string path = file(c.name, c.bytes);
    std::string want = c.text;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
    auto r = read_wav(path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), want) << c.name;
    // Through open_test_file every reader error is an Open error.
    auto cap = open_test_file(path);
    ASSERT_FALSE(cap.has_value()) << c.name;
    EXPECT_EQ(cap.error().text(), "the microphone cannot be opened: " + want) << c.name;
  }
}

TEST_F(Wav, UnreadableFilesGiveTheSystemsText) {
  const std::string missing = (dir / "missing.wav").string();
  EXPECT_EQ(read_wav(missing).error(), missing + ": No such file or directory");
  std::filesystem::create_directory(dir / "folder.wav");
  EXPECT_EQ(read_wav((dir / "folder.wav").string()).error(), (dir / "folder.wav").string() + ": Is a directory");
  // A file where a folder belongs.
  const std::string under_file = file("plain", riff()) + "/x.wav";
  EXPECT_EQ(read_wav(under_file).error(), under_file + ": Not a directory");
}

TEST_F(Wav, WalksPastOtherChunksAndReadsOddSizes) {
  Bytes b = riff();
  chunk(b, "LIST", Bytes{'I', 'N', 'F', 'O', 'x'});  // odd: padded
  chunk(b, "fmt ", fmt_body(1, 0, 16000, 16, 18));    // channel count 0 reads as 1
  Bytes data = pcm16({-32768, 16384});
  data.push_back(0x7F);  // an odd last byte is ignored, no pad needed
  chunk(b, "data", data, std::nullopt, false);
  auto r = read_wav(file("odd.wav", b));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->channels, 1);
  EXPECT_EQ(r->sample_rate, 16000u);
  EXPECT_EQ(r->samples, (std::vector<float>{-1.0f, 0.5f}));
}

TEST_F(Wav, LaterFormatReplacesEarlierAndWalkEndsAtFirstData) {
  Bytes b = riff();
  chunk(b, "fmt ", fmt_body(1, 2, 8000, 24));
  chunk(b, "fmt ", fmt_body(3, 2, 22050, 32));
  Bytes data;
  for (float f : {0.25f, -0.75f, 1.5f}) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put32(data, bits);
  }
  data.push_back(1);  // 1 trailing byte ignored
  chunk(b, "data", data);
  chunk(b, "junk", Bytes(3, 0), 99999);  // never read
  auto r = read_wav(file("float.wav", b));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->channels, 2);
  EXPECT_EQ(r->sample_rate, 22050u);
  EXPECT_EQ(r->samples, (std::vector<float>{0.25f, -0.75f, 1.5f}));
}

TEST_F(Wav, AbsurdRateInTheHeaderIsAFormatErrorNotAnAllocation) {
  Bytes b = riff();
  chunk(b, "fmt ", fmt_body(1, 65535, 4000000000u, 16));
  chunk(b, "data", pcm16({1, 2, 3, 4}));
  auto cap = open_test_file(file("absurd.wav", b));
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().text(), "the microphone's format is not supported: a sample rate of 4000000000 Hz");
}

std::vector<float> sox_floats(const std::string& wav) {
  std::string raw = wav + ".f32";
  EXPECT_EQ(test::run("sox '" + wav + "' -t f32 '" + raw + "'"), 0);
  std::ifstream f(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST_F(Wav, ReadsSpeechFilesAsSoxDecodesThem) {
  const std::string speech = (dir / "speech.wav").string();
  ASSERT_EQ(test::run("espeak-ng -w '" + speech + "' 'Fenro test one two three'"), 0);
  struct Variant {
    const char* name;
    const char* sox_args;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  const Variant variants[] = {
      {"m16k.wav", "-r 16000 -c 1 -b 16", 16000, 1},
      {"m8k.wav", "-r 8000 -c 1 -b 16", 8000, 1},
      {"s44f.wav", "-r 44100 -c 2 -e floating-point -b 32", 44100, 2},
      {"s48.wav", "-r 48000 -c 2 -b 16", 48000, 2},
      {"m22f.wav", "-r 22050 -c 1 -e floating-point -b 32", 22050, 1},
  };
  for (const auto& v : variants) {
    const std::string out = (dir / v.name).string();
    ASSERT_EQ(test::run("sox '" + speech + "' " + v.sox_args + " '" + out + "'"), 0) << v.name;
    auto r = read_wav(out);
    ASSERT_TRUE(r.has_value()) << v.name << ": " << r.error();
    EXPECT_EQ(r->sample_rate, v.rate) << v.name;
    EXPECT_EQ(r->channels, v.channels) << v.name;
    EXPECT_EQ(r->samples, sox_floats(out)) << v.name;
    EXPECT_GT(test::rms(r->samples.data(), r->samples.size()), 0.01) << v.name;
  }
}

int feeder_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "fenro-test-audi") ++n;
  }
  closedir(d);
  return n;
}

TEST_F(Wav, FeederSendsTenMillisecondBlocksOnTimeThenSilence) {
  // 16 kHz mono, 250 samples: blocks of 160 and 90, then zero blocks of 160.
  Bytes b = riff();
  chunk(b, "fmt ", fmt_body(1, 1, 16000, 16));
  Bytes data;
  for (int i = 0; i < 250; ++i) put16(data, static_cast<std::uint16_t>(i + 1));
  chunk(b, "data", data);
  const std::string path = file("short.wav", b);
  const auto opened = std::chrono::steady_clock::now();
  auto cap = open_test_file(path);
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  EXPECT_EQ(cap->label(), "test file " + path);
  EXPECT_EQ(cap->sample_rate(), 16000u);
  EXPECT_TRUE(cap->alive());
  EXPECT_EQ(test::count_logs(Level::Info, "microphone replaced by test file " + path + ": 0.0 s, 16000 Hz, 1 ch"), 1);
  std::vector<std::vector<float>> got;
  std::vector<double> at;
  while (got.size() < 30) {
    std::optional<std::vector<float>> v;
    ASSERT_EQ(cap->chunks().recv_for(std::chrono::seconds(2), v), RecvStatus::Value);
    at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count());
    got.push_back(std::move(*v));
  }
  EXPECT_EQ(got[0].size(), 160u);
  EXPECT_EQ(got[0][0], 1.0f / 32768.0f);
  EXPECT_EQ(got[1].size(), 90u);
  EXPECT_EQ(got[1].back(), 250.0f / 32768.0f);
  for (std::size_t i = 2; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 160u);
    for (float s : got[i]) ASSERT_EQ(s, 0.0f);
  }
  // The first block goes out at once, block g + 1 at g × 10 ms.
  EXPECT_LT(at[0], 0.1);
  EXPECT_GT(at[29], 0.28);  // never ahead of real time
  EXPECT_LT(at[29], 1.5);   // loose: CI machines may be loaded
  EXPECT_EQ(feeder_threads(), 1);
  cap = unexpected(AudioError::no_device());  // drops the capture
  // The feeder sees the drop at its next block, however late it runs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (feeder_threads() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(feeder_threads(), 0);
}

TEST_F(Wav, StereoFortyFourKilohertzIsResampledInRealTime) {
  const std::string path = (dir / "tone.wav").string();
  ASSERT_EQ(test::run("sox -n -r 44100 -c 2 -b 16 '" + path + "' synth 0.5 sine 1000 gain -6"), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto cap = open_test_file(path);
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  EXPECT_EQ(test::count_logs(Level::Info, "microphone replaced by test file " + path + ": 0.5 s, 44100 Hz, 2 ch"), 1);
  // 16 kHz in real time, less what the resampler holds back: 0.4 s of it
  // comes, however late the feeder runs; and never ahead of real time.
  constexpr std::size_t kWanted = 16000 * 4 / 10 - 1200;
  std::vector<float> got;
  const auto until = t0 + std::chrono::seconds(30);
  while (got.size() < kWanted && std::chrono::steady_clock::now() < until) {
    std::vector<float> more = drain_chunks(*cap);
    if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got.insert(got.end(), more.begin(), more.end());
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(got.size(), kWanted);
  EXPECT_LT(got.size(), 16000 * (elapsed + 0.01));
  ASSERT_GT(got.size(), 4000u);
  EXPECT_NEAR(test::tone_amplitude(got.data() + 1000, 3200, 1000, 16000), 0.5, 0.02);
}

TEST(LossyUtf8, ReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9.wav"), "caf\xc3\xa9.wav");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xc3"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace fenro::audio
