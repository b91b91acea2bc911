// Device list, automatic choice, labels, and open_microphone with its host
// slot, format choice and error handling, over a scripted host.
#include <gtest/gtest.h>

#include "fenro-audio/capture.h"
#include "fenro-audio/devices.h"
#include "fenro-audio/host_slot.h"
#include "support.h"

namespace fenro::audio {
namespace {

using fenro::log::Level;

struct FakeDeviceSpec {
  std::string name;
  DeviceClass cls = DeviceClass::Unclassified;
  std::optional<StreamConfig> config = StreamConfig{2, 48000, SampleFormat::F32};
  std::string config_error = "no configuration";
  std::optional<std::vector<ConfigRange>> ranges;  // none: listing fails
  std::string build_error;  // non-empty: building fails
  std::string play_error;   // non-empty: play fails
};

struct World {
  std::vector<FakeDeviceSpec> devices;
  std::optional<std::string> default_name;  // looked up among `devices`, or a device of its own
  std::optional<FakeDeviceSpec> default_only;  // a default device that is not listed
  std::string enum_error;  // non-empty: enumeration fails
  int hosts_made = 0;
  int streams_alive = 0;
  DataCallback data;
  ErrorCallback error;
  std::optional<StreamConfig> built;
};

World* g_world = nullptr;

class FakeStream : public InputStream {
 public:
  explicit FakeStream(std::string play_error) : play_error_(std::move(play_error)) { ++g_world->streams_alive; }
  ~FakeStream() override {
    --g_world->streams_alive;
    g_world->data = nullptr;
    g_world->error = nullptr;
  }
  Expected<Ok> play() override {
    if (!play_error_.empty()) return unexpected(play_error_);
    return Ok{};
  }
  std::string play_error_;
};

class FakeDevice : public Device {
 public:
  explicit FakeDevice(FakeDeviceSpec s) : s_(std::move(s)) {}
  std::string name() const override { return s_.name; }
  DeviceClass device_class() const override { return s_.cls; }
  Expected<StreamConfig> default_input_config() override {
    if (!s_.config) return unexpected(s_.config_error);
    return *s_.config;
  }
  Expected<std::vector<ConfigRange>> supported_input_configs() override {
    if (!s_.ranges) return unexpected(std::string("cannot list"));
    return *s_.ranges;
  }
  Expected<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& c, DataCallback d,
                                                            ErrorCallback e) override {
    if (!s_.build_error.empty()) return unexpected(s_.build_error);
    g_world->built = c;
    auto s = std::make_unique<FakeStream>(s_.play_error);
    g_world->data = std::move(d);
    g_world->error = std::move(e);
    std::unique_ptr<InputStream> out = std::move(s);
    return out;
  }
  FakeDeviceSpec s_;
};

class FakeHost : public Host {
 public:
  Expected<std::vector<std::unique_ptr<Device>>> input_devices() override {
    if (!g_world->enum_error.empty()) return unexpected(g_world->enum_error);
    std::vector<std::unique_ptr<Device>> out;
    for (const auto& d : g_world->devices) out.push_back(std::make_unique<FakeDevice>(d));
    return out;
  }
  std::unique_ptr<Device> default_input_device() override {
    if (g_world->default_only) return std::make_unique<FakeDevice>(*g_world->default_only);
    if (!g_world->default_name) return nullptr;
    for (const auto& d : g_world->devices)
      if (d.name == *g_world->default_name) return std::make_unique<FakeDevice>(d);
    return nullptr;
  }
};

class Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world;
    test::capture_logs();
    set_host_factory([] {
      ++g_world->hosts_made;
      return std::make_unique<FakeHost>();
    });
  }
  void TearDown() override {
    set_host_factory(nullptr);
    g_world = nullptr;
  }
  World world;
};

TEST(DeviceNames, KindFromName) {
  const std::vector<std::pair<std::string, DeviceKind>> cases = {
      {"HDMI Audio", DeviceKind::Line},
      {"Front Line-In", DeviceKind::Line},
      {"Built-in Audio Analog Stereo", DeviceKind::Microphone},
      {"Stereo Mix (Realtek Audio)", DeviceKind::Line},
      {"CABLE Output (VB-Audio)", DeviceKind::Line},
      {"Digital S/PDIF", DeviceKind::Line},
      {"Webcam C270", DeviceKind::Microphone},
      {"LOOPBACK", DeviceKind::Line},
      {"ЛИНИЯ line in", DeviceKind::Line},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind_from_name(name), kind) << name;
}

TEST(DeviceNames, Labels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Microphone (Realtek(R) Audio)", "Realtek(R) Audio"},
      {"Headset Microphone (Jabra EVOLVE 20)", "Jabra EVOLVE 20"},
      {"Blue Yeti (USB Audio)", "USB Audio \u00b7 Blue Yeti"},
      {"  MIC  (USB)", "USB"},
      {"USB Audio", "USB Audio"},
      {"Mic ()", ""},
      {"Array (A) (B)", "A) (B \u00b7 Array"},
      {"", ""},
      {"(x)", "(x)"},
      {"Line (x", "Line (x"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(device_label(name), label) << name;
}

InputDevice dev(std::string name, bool def, DeviceKind kind, bool monitor = false) {
  return InputDevice{std::move(name), def, kind, monitor};
}

TEST(AutomaticChoice, PrefersMicrophonesAndNeverTakesMonitors) {
  using K = DeviceKind;
  struct Case {
    const char* what;
    std::vector<InputDevice> list;
    std::optional<std::string> chosen;
    bool no_mic;
  };
  const std::vector<Case> cases = {
      {"default microphone", {dev("A", true, K::Microphone), dev("B", false, K::Microphone)}, "A", false},
      {"line default, then first microphone",
       {dev("Stereo Mix (Realtek Audio)", false, K::Line), dev("Webcam C270", false, K::Microphone)},
       "Webcam C270", false},
      {"headset when no microphone", {dev("L", true, K::Line), dev("H", false, K::Headset)}, "H", false},
      {"microphone before headset", {dev("H", false, K::Headset), dev("M", false, K::Microphone)}, "M", false},
      {"only lines: the first", {dev("L1", false, K::Line), dev("L2", false, K::Line)}, "L1", true},
      {"only lines: the default", {dev("L2", true, K::Line), dev("L1", false, K::Line)}, "L2", true},
      {"nothing", {}, std::nullopt, false},
      {"a monitor default is passed over",
       {dev("Monitor of Speakers", true, K::Other, true), dev("USB Mic", false, K::Microphone)}, "USB Mic", false},
      {"only monitors: no choice", {dev("Monitor of Speakers", true, K::Other, true)}, std::nullopt, false},
      {"monitor and line: the line",
       {dev("Monitor of Speakers", true, K::Other, true), dev("Line In", false, K::Line)}, "Line In", true},
  };
  for (const auto& c : cases) {
    auto r = choose_from(c.list);
    EXPECT_EQ(r.device ? std::optional<std::string>(r.device->name) : std::nullopt, c.chosen) << c.what;
    EXPECT_EQ(r.no_microphone, c.no_mic) << c.what;
  }
}

TEST_F(Audio, ListDropsDuplicatesPutsDefaultFirstAndClassifiesMonitors) {
  world.devices = {{"Webcam"}, {"Monitor of Speakers", DeviceClass::MonitorOfOutput}, {"Webcam"}, {"HDMI In"}, {"USB Mic"}};
  world.default_name = "USB Mic";
  auto list = list_input_devices();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "USB Mic");
  EXPECT_TRUE(list[0].is_default);
  EXPECT_EQ(list[1].name, "Webcam");
  EXPECT_EQ(list[2].name, "Monitor of Speakers");
  EXPECT_EQ(list[2].kind, DeviceKind::Other);
  EXPECT_TRUE(list[2].is_monitor);
  EXPECT_EQ(list[3].kind, DeviceKind::Line);
  EXPECT_FALSE(list[1].is_default || list[2].is_default || list[3].is_default);
  EXPECT_EQ(world.hosts_made, 1);
  list_input_devices();
  EXPECT_EQ(world.hosts_made, 1);  // the host is shared
}

TEST_F(Audio, UnlistedDefaultMarksNothingDefault) {
  world.devices = {{"Stereo Mix"}, {"Cam"}};
  world.default_only = FakeDeviceSpec{"Ghost"};
  auto list = list_input_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].is_default || list[1].is_default);
  EXPECT_EQ(choose_automatic_device().device->name, "Cam");
}

TEST_F(Audio, FailedListingWarnsAndTheHostIsMadeAnew) {
  world.devices = {{"Mic"}};
  world.enum_error = "boom";
  EXPECT_TRUE(list_input_devices().empty());
  EXPECT_EQ(test::count_logs(Level::Warn, "input devices could not be listed: boom"), 1);
  world.enum_error.clear();
  EXPECT_EQ(list_input_devices().size(), 1u);
  EXPECT_EQ(world.hosts_made, 2);  // dropped at the end of the failed listing
}

TEST_F(Audio, OpensF32WhenARangeFitsAndLogsWhatItOpened) {
  world.devices = {{"Desk Mic", DeviceClass::Unclassified, StreamConfig{2, 48000, SampleFormat::I16},
                    "", std::vector<ConfigRange>{{1, 8000, 96000, SampleFormat::F32}, {2, 8000, 96000, SampleFormat::F32}}}};
  world.default_name = "Desk Mic";
  auto cap = open_microphone(std::nullopt);
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  EXPECT_EQ(cap->label(), "Desk Mic");
  EXPECT_EQ(cap->sample_rate(), 48000u);
  EXPECT_TRUE(cap->alive());
  ASSERT_TRUE(world.built);
  EXPECT_EQ(world.built->format, SampleFormat::F32);
  EXPECT_EQ(test::count_logs(Level::Info, "microphone open: Desk Mic (microphone), 48000 Hz, 2 ch, F32"), 1);
  // Blocks delivered on the stream reach the chunk channel at 16 kHz, faded in.
  std::vector<float> block(2 * 480, 0.5f);
  for (int i = 0; i < 20; ++i) world.data(block.data(), block.size());
  auto got = drain_chunks(*cap);
  EXPECT_GT(got.size(), 2000u);
  EXPECT_LT(std::fabs(got.front()), 0.01f);  // the fade starts from silence
  EXPECT_NEAR(got.back(), 0.5f, 0.01f);
  EXPECT_TRUE(drain_chunks(*cap).empty());
}

TEST(FormatChoice, Table) {
  using F = SampleFormat;
  const StreamConfig i16{2, 48000, F::I16}, i32{2, 48000, F::I32}, dsd{2, 48000, F::DsdU8}, f32{2, 48000, F::F32};
  const std::vector<ConfigRange> f32_mono = {{1, 8000, 96000, F::F32}};
  const std::vector<ConfigRange> i16_fits = {{1, 8000, 96000, F::F32}, {2, 8000, 96000, F::I16}};
  const std::vector<ConfigRange> f32_wrong_rate = {{2, 8000, 44100, F::F32}};
  EXPECT_EQ(choose_sample_format(f32, std::nullopt), F::F32);
  EXPECT_EQ(choose_sample_format(i16, f32_mono), F::I16);       // F32 only at another channel count
  EXPECT_EQ(choose_sample_format(i32, i16_fits), F::I16);
  EXPECT_EQ(choose_sample_format(i32, f32_mono), F::I32);
  EXPECT_EQ(choose_sample_format(i32, f32_wrong_rate), F::I32);
  EXPECT_EQ(choose_sample_format(i32, std::nullopt), F::I32);    // ranges could not be read
  EXPECT_EQ(choose_sample_format(i32, std::vector<ConfigRange>{}), F::I32);
  EXPECT_EQ(choose_sample_format(dsd, i16_fits), F::I16);
  EXPECT_EQ(choose_sample_format(dsd, f32_mono), F::DsdU8);
}

TEST_F(Audio, OpenFailuresGiveTheirErrors) {
  world.devices = {{"Dsd", DeviceClass::Unclassified, StreamConfig{2, 48000, SampleFormat::DsdU16}, "",
                    std::vector<ConfigRange>{}},
                   {"NoConfig", DeviceClass::Unclassified, std::nullopt, "device gone"},
                   {"NoBuild", DeviceClass::Unclassified, StreamConfig{1, 16000, SampleFormat::F32}, "", {}, "busy"},
                   {"NoPlay", DeviceClass::Unclassified, StreamConfig{1, 16000, SampleFormat::F32}, "", {}, "", "stuck"},
                   {"Weird", DeviceClass::Unclassified, StreamConfig{1, 5000000, SampleFormat::F32}}};
  // A device that was found but cannot be opened may belong to a host made
  // while the sound server was away: that host is made anew at once. A format
  // the program cannot take is the device's own and keeps the host.
  struct Case {
    std::string name, text;
    bool new_host;
  };
  const std::vector<Case> cases = {
      {"Dsd", "the microphone's format is not supported: DsdU16", false},
      {"NoConfig", "the microphone cannot be opened: device gone", true},
      {"NoBuild", "the microphone cannot be opened: busy", true},
      {"NoPlay", "the microphone cannot be opened: stuck", true},
      {"Weird", "the microphone's format is not supported: a sample rate of 5000000 Hz", false},
  };
  for (const auto& c : cases) {
    auto r = open_microphone(c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(world.streams_alive, 0) << c.name;  // nothing left running
    const int made = world.hosts_made;
    list_input_devices();
    EXPECT_EQ(world.hosts_made, made + (c.new_host ? 1 : 0)) << c.name;
  }
}

TEST_F(Audio, UnknownNameWarnsAndOpensTheDefault) {
  world.devices = {{"Cam"}, {"Desk"}};
  world.default_name = "Desk";
  auto cap = open_microphone(std::string("Gone Mic"));
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->label(), "Desk");
  EXPECT_EQ(test::count_logs(Level::Warn, "microphone \"Gone Mic\" is not connected; using the default one"), 1);
  EXPECT_EQ(test::count_prefix(Level::Info, "microphone open: Desk (unknown), 48000 Hz, 2 ch, F32"), 1);
}

TEST_F(Audio, NoListedDeviceButADefaultOpensItAsDefault) {
  world.default_only = FakeDeviceSpec{"Only Default"};
  auto cap = open_microphone(std::nullopt);
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(test::count_logs(Level::Info, "microphone open: Only Default (default), 48000 Hz, 2 ch, F32"), 1);
}

TEST_F(Audio, NoDeviceAtAllIsNoDeviceAndRenewsTheHost) {
  auto r = open_microphone(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no microphone is connected");
  EXPECT_EQ(world.hosts_made, 1);
  list_input_devices();  // still the old host, dropped at its end
  EXPECT_EQ(world.hosts_made, 1);
  list_input_devices();
  EXPECT_EQ(world.hosts_made, 2);
}

TEST_F(Audio, ASpeakerMonitorIsNeverOpenedAutomatically) {
  world.devices = {{"Monitor of Speakers", DeviceClass::MonitorOfOutput}};
  world.default_name = "Monitor of Speakers";
  auto r = open_microphone(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AudioError::Kind::NoDevice);
  auto gone = open_microphone(std::string("Unplugged Mic"));
  EXPECT_FALSE(gone.has_value());
  // Asked for by name, it opens.
  auto named = open_microphone(std::string("Monitor of Speakers"));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(test::count_logs(Level::Info, "microphone open: Monitor of Speakers (other), 48000 Hz, 2 ch, F32"), 1);
}

TEST_F(Audio, StreamErrorMarksTheCaptureLostAndRenewsTheHostAfterTheNextUse) {
  world.devices = {{"Mic"}};
  world.default_name = "Mic";
  auto cap = open_microphone(std::nullopt);
  ASSERT_TRUE(cap.has_value());
  const int made = world.hosts_made;
  world.error(StreamError{StreamErrorKind::RealtimeDenied, {}});
  EXPECT_TRUE(cap->alive());
  world.error(StreamError{StreamErrorKind::DeviceNotAvailable, "unplugged"});
  EXPECT_FALSE(cap->alive());
  EXPECT_EQ(test::count_logs(Level::Warn, "microphone stream error: unplugged"), 1);
  EXPECT_EQ(test::count_prefix(Level::Debug, "microphone: Real-time scheduling was refused"), 1);
  list_input_devices();
  EXPECT_EQ(world.hosts_made, made);
  list_input_devices();
  EXPECT_EQ(world.hosts_made, made + 1);
  EXPECT_TRUE(drain_chunks(*cap).empty());
}

TEST_F(Audio, GapsAreQuietAtFirstThenWarnedAtPowersOfTwo) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  const auto t0 = std::chrono::steady_clock::now();
  StreamErrorState st{t0, 0, alive};
  const StreamError gap{StreamErrorKind::BufferXrun, {}};
  on_stream_error(st, gap, t0 + std::chrono::milliseconds(500));
  on_stream_error(st, gap, t0 - std::chrono::milliseconds(5));  // clock behind the start
  EXPECT_EQ(test::count_logs(Level::Debug, "microphone: a gap while the stream started"), 2);
  for (int i = 0; i < 7; ++i) on_stream_error(st, gap, t0 + std::chrono::seconds(2));
  EXPECT_EQ(st.gaps, 9u);
  // Counts 3..9 after the first second: warnings at 4 and 8 only.
  EXPECT_EQ(test::count_logs(Level::Warn, "microphone: audio gaps (4 so far): the device delivered late"), 1);
  EXPECT_EQ(test::count_logs(Level::Warn, "microphone: audio gaps (8 so far): the device delivered late"), 1);
  EXPECT_EQ(test::count_prefix(Level::Warn, "microphone: audio gaps"), 2);
  EXPECT_TRUE(alive->load());
}

TEST(Drain, OneDrainTakesAtMostItsShareAndTheNextOnesTakeTheRestInOrder) {
  // 40 s of audio already waiting, as when a device delivers faster than the
  // caller drains (a "null" sound device does, without end): each drain
  // comes back with at most its share, and nothing is lost or reordered.
  auto [tx, rx] = make_channel<std::vector<float>>();
  const std::size_t total = 40 * 16000;
  for (std::size_t sent = 0; sent < total; sent += 160) {
    std::vector<float> chunk(160);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>((sent + i) % 100003);
    ASSERT_TRUE(tx.send(std::move(chunk)));
  }
  Capture cap(std::move(rx), nullptr, "fast", std::make_shared<std::atomic<bool>>(true),
              std::make_shared<std::atomic<bool>>(false), 16000);
  std::vector<std::size_t> sizes;
  std::size_t seen = 0;
  bool in_order = true;
  for (auto got = drain_chunks(cap); !got.empty(); got = drain_chunks(cap)) {
    sizes.push_back(got.size());
    for (float x : got) in_order = in_order && x == static_cast<float>(seen++ % 100003);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxDrainSamples, total - kMaxDrainSamples}));
  EXPECT_TRUE(in_order);
}

TEST_F(Audio, EveryCaptureHasItsOwnIdAndDroppingStopsTheStream) {
  world.devices = {{"Mic"}};
  world.default_name = "Mic";
  auto a = open_microphone(std::nullopt);
  auto b = open_microphone(std::nullopt);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_GT(b->id(), a->id());
  EXPECT_EQ(world.streams_alive, 2);
  { Capture gone = std::move(a.value()); }
  EXPECT_EQ(world.streams_alive, 1);
}

}  // namespace
}  // namespace fenro::audio
