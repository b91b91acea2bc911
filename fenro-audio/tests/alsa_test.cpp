// The ALSA host, used when no PulseAudio server answers, over a private ALSA
// configuration: a "file" device that reads known samples from a file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fenro-audio/capture.h"
#include "fenro-audio/devices.h"
#include "fenro-audio/host_slot.h"
#include "support.h"

namespace fenro::audio {
namespace {

using fenro::log::Level;

class Alsa : public ::testing::Test {
 protected:
  void SetUp() override {
    test::capture_logs();
    dir = test::temp_dir("alsa");
    // No PulseAudio server answers here, so the ALSA host is made.
    setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    set_host_factory(nullptr);
  }
  void TearDown() override {
    set_host_factory(nullptr);
    std::filesystem::remove_all(dir);
  }

  void configure(const std::string& text) {
    const auto conf = dir / "asound.conf";
    std::ofstream(conf) << text;
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  }

  // 48 kHz stereo float: a 1 kHz tone on the left, silence on the right.
  std::string tone_file() {
    const auto p = dir / "in.raw";
    auto left = test::sine(1000, 48000, 48000, 0.5);
    std::vector<float> inter(2 * left.size(), 0.0f);
    for (std::size_t i = 0; i < left.size(); ++i) inter[2 * i] = left[i];
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(inter.data()),
                                             static_cast<std::streamsize>(inter.size() * 4));
    return p.string();
  }

  std::filesystem::path dir;
};

TEST_F(Alsa, CapturesFromTheDefaultDeviceWhenNoPulseServerAnswers) {
  // Besides the default device, the configuration defines plugins that show
  // in ALSA's hints as Debian's plugin packages do ("lavrate", "jack", ...):
  // none of them is a microphone, and no sound card is here.
  configure("pcm.!default {\n type file\n slave.pcm \"quiet\"\n file \"/dev/null\"\n infile \"" + tone_file() +
            "\"\n format \"raw\"\n hint { show on description \"Test capture\" }\n}\n"
            "pcm.quiet { type null }\n"
            "pcm.lavrate { type rate\n slave.pcm \"quiet\"\n hint { show on description \"Rate converter\" } }\n"
            "pcm.jack { type hw card 7\n hint { show on description \"JACK Audio Connection Kit\" } }\n"
            "pcm.hdmi_in { type null\n hint { show on description \"HDMI In\" } }\n");
  auto list = list_input_devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "default");
  EXPECT_TRUE(list[0].is_default);

  auto cap = open_microphone(std::nullopt);
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  EXPECT_EQ(cap->label(), "default");
  EXPECT_EQ(test::count_logs(Level::Info, "microphone open: default (microphone), 48000 Hz, 2 ch, F32"), 1);
  std::vector<float> got;
  for (int i = 0; i < 3000 && got.size() < 8000; ++i) {  // up to 30 s on a loaded machine
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto d = drain_chunks(*cap);
    got.insert(got.end(), d.begin(), d.end());
  }
  cap = unexpected(AudioError::no_device());  // stop the stream
  ASSERT_GE(got.size(), 8000u);
  EXPECT_NEAR(test::tone_amplitude(got.data() + 1600, 4800, 1000, 16000), 0.5, 0.02);
}

TEST_F(Alsa, NoCaptureDeviceAtAllIsNoDevice) {
  // A plugin that ALSA's hints show is still no device.
  configure("pcm.quiet { type null\n hint { show on description \"Quiet\" } }\n");
  EXPECT_TRUE(list_input_devices().empty());
  auto cap = open_microphone(std::nullopt);
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().text(), "no microphone is connected");
}

}  // namespace
}  // namespace fenro::audio
