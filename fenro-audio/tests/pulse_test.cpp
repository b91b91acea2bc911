// The PulseAudio host against a real server that the test starts itself with a
// private runtime folder: a null sink (whose monitor runs on a real-time clock)
// and a pipe source fed with known samples.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>

#include <fstream>
#include <sstream>

#include "fenro-audio/capture.h"
#include "fenro-audio/devices.h"
#include "fenro-audio/host_slot.h"
#include "support.h"

extern char** environ;

namespace fenro::audio {
namespace {

using fenro::log::Level;

std::string capture_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

int g_hosts_made = 0;

class Pulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::run("command -v pulseaudio >/dev/null && command -v pactl >/dev/null") != 0) return;
    dir = test::temp_dir("pulse");
    const std::string d = dir.string();
    setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", d.c_str(), 1);
    setenv("HOME", d.c_str(), 1);
    setenv("PULSE_STATE_PATH", d.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + d + "/native").c_str(), 1);
    ready = start_server();
  }
  static void TearDownTestSuite() {
    set_host_factory(nullptr);  // drops the shared host while the server still runs
    stop_server(SIGTERM);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Starts the private server on the same socket and waits until it answers.
  static bool start_server() {
    const std::string d = dir.string();
    const std::string proto = "module-native-protocol-unix auth-anonymous=1 socket=" + d + "/native";
    const char* argv[] = {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                          "--system=false", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                          "--log-level=error", "-L", proto.c_str(), "-L", "module-null-sink sink_name=speakers",
                          nullptr};
    const std::string log = d + "/server.log";
    server = fork();
    if (server == 0) {
      // The server ends with the test process, even when a test crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execvp("pulseaudio", const_cast<char**>(argv));
      _exit(127);
    }
    if (server < 0) server = 0;
    for (int i = 0; i < 600 && server; ++i) {  // up to 30 s on a loaded machine
      if (test::run("pactl info >/dev/null 2>&1") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static void stop_server(int signal) {
    if (!server) return;
    kill(server, signal);
    waitpid(server, nullptr, 0);
    server = 0;
  }

  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no PulseAudio server could be started";
    test::capture_logs();
    set_host_factory([] {
      ++g_hosts_made;
      return make_default_host();
    });
    g_hosts_made = 0;
  }
  void TearDown() override {
    if (server) kill(server, SIGCONT);  // a test that stopped it may have ended early
    unsetenv("ALSA_CONFIG_PATH");
    if (fifo_fd >= 0) close(fifo_fd);
    if (!mic_module.empty()) test::run("pactl unload-module " + mic_module + " >/dev/null 2>&1");
    set_host_factory(nullptr);
  }

  // A pipe source called "DeskMic", 48 kHz stereo s16le, fed by the test.
  void load_mic() {
    const std::string fifo = (dir / "mic.fifo").string();
    if (fifo_fd >= 0) close(fifo_fd);
    fifo_fd = -1;
    std::filesystem::remove(fifo);
    mic_module = capture_output("pactl load-module module-pipe-source source_name=deskmic file=" + fifo +
                                " format=s16le rate=48000 channels=2 source_properties=device.description=DeskMic");
    ASSERT_FALSE(mic_module.empty());
    fifo_fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo_fd, 0);
  }

  // Writes half a second of a 1 kHz tone (left channel) into the pipe source
  // and returns what the capture delivers of it.
  std::vector<float> feed_tone(Capture& cap) {
    std::vector<std::int16_t> pcm(2 * 24000, 0);
    auto left = test::sine(1000, 48000, 24000, 0.5);
    for (std::size_t i = 0; i < left.size(); ++i) pcm[2 * i] = static_cast<std::int16_t>(left[i] * 32767);
    const char* p = reinterpret_cast<const char*>(pcm.data());
    std::size_t left_bytes = pcm.size() * 2;
    for (int i = 0; i < 6000 && left_bytes > 0; ++i) {  // the pipe holds 64 KiB at a time
      ssize_t n = write(fifo_fd, p, left_bytes);
      if (n > 0) {
        p += n;
        left_bytes -= static_cast<std::size_t>(n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(left_bytes, 0u);
    std::vector<float> got;
    for (int i = 0; i < 1500 && got.size() < 7000; ++i) {  // up to 30 s on a loaded machine
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto d = drain_chunks(cap);
      got.insert(got.end(), d.begin(), d.end());
    }
    return got;
  }

  // The server is stopped before the host is first made: the connection is
  // accepted but never answered, so the first use waits the connection
  // deadline and ALSA stands in. Its default device here opens and records,
  // so no failure ever asks for a new host. `answer` then gets a server to
  // answer on the same socket; from then on the chosen source is listed and
  // records again, without the server being waited for on any use meanwhile.
  void stall_then(const std::function<void()>& answer) {
    const auto conf = dir / "asound.conf";
    std::ofstream(conf) << "pcm.!default { type null }\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    load_mic();
    const std::string not_connected = "microphone \"DeskMic\" is not connected; using the default one";
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    {
      auto stand_in = open_microphone(std::string("DeskMic"));
      ASSERT_TRUE(stand_in.has_value()) << stand_in.error().text();
      EXPECT_EQ(stand_in->label(), "default");
    }
    EXPECT_EQ(test::count_logs(Level::Warn, not_connected), 1);
    // While the server stays silent, the stand-in serves every use at once.
    auto meanwhile = list_input_devices();
    ASSERT_FALSE(meanwhile.empty());
    EXPECT_EQ(meanwhile[0].name, "default");
    EXPECT_EQ(g_hosts_made, 1);

    answer();
    if (HasFatalFailure()) return;
    bool listed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!listed && std::chrono::steady_clock::now() < deadline) {
      for (const auto& d : list_input_devices()) listed = listed || d.name == "DeskMic";
      if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(listed) << "the chosen source never came back";
    auto chosen = open_microphone(std::string("DeskMic"));
    ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
    EXPECT_EQ(chosen->label(), "DeskMic");
    EXPECT_EQ(test::count_logs(Level::Warn, not_connected), 1);
    std::vector<float> got = feed_tone(*chosen);
    ASSERT_GT(got.size(), 7000u);
    EXPECT_NEAR(test::tone_amplitude(got.data() + 1600, 4800, 1000, 16000), 0.5, 0.02);
  }

  static inline std::filesystem::path dir;
  static inline pid_t server = 0;
  static inline bool ready = false;
  std::string mic_module;
  int fifo_fd = -1;
};

TEST_F(Pulse, ListsSourcesWithTheDefaultFirstAndMonitorsApart) {
  load_mic();
  ASSERT_EQ(test::run("pactl set-default-source deskmic"), 0);
  auto list = list_input_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "DeskMic");
  EXPECT_TRUE(list[0].is_default);
  EXPECT_EQ(list[0].kind, DeviceKind::Microphone);
  EXPECT_FALSE(list[0].is_monitor);
  EXPECT_EQ(list[1].name, "Monitor of Null Output");
  EXPECT_TRUE(list[1].is_monitor);
  EXPECT_EQ(list[1].kind, DeviceKind::Other);
  auto choice = choose_automatic_device();
  ASSERT_TRUE(choice.device);
  EXPECT_EQ(choice.device->name, "DeskMic");
  EXPECT_FALSE(choice.no_microphone);
}

TEST_F(Pulse, WithOnlyTheSpeakersMonitorThereIsNoMicrophone) {
  // The server's default source is now the monitor.
  EXPECT_EQ(capture_output("pactl get-default-source"), "speakers.monitor");
  auto choice = choose_automatic_device();
  EXPECT_FALSE(choice.device);
  auto cap = open_microphone(std::nullopt);
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().text(), "no microphone is connected");
}

TEST_F(Pulse, MonitorDeliversSixteenKilohertzInSmallFragments) {
  const std::string tone = (dir / "tone.wav").string();
  ASSERT_EQ(test::run("sox -n -r 48000 -c 2 -b 16 '" + tone + "' synth 60 sine 1000 gain -6"), 0);
  auto cap = open_microphone(std::string("Monitor of Null Output"));
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  EXPECT_EQ(cap->label(), "Monitor of Null Output");
  EXPECT_EQ(test::count_prefix(Level::Info, "microphone open: Monitor of Null Output (other), "), 1);
  pid_t player = 0;
  const char* argv[] = {"paplay", "--device=speakers", tone.c_str(), nullptr};
  ASSERT_EQ(posix_spawnp(&player, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // An idle null sink finishes its current long render block before it
  // follows the short latency asked for: wait until audio flows.
  for (int i = 0; i < 1500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (drain_chunks(*cap).size() > 0 && i > 5) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  drain_chunks(*cap);
  // One second of audio, however long a loaded machine takes to get it (the
  // tone plays for a minute).
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<float> got;
  int vectors = 0;
  while (got.size() < 16000 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    std::optional<std::vector<float>> v;
    if (cap->chunks().recv_for(std::chrono::milliseconds(50), v) == RecvStatus::Value) {
      ++vectors;
      got.insert(got.end(), v->begin(), v->end());
    }
  }
  kill(player, SIGTERM);
  waitpid(player, nullptr, 0);
  ASSERT_GE(got.size(), 16000u);
  // At 16 kHz: the tone's level is measured at 1 kHz for that rate below.
  // In many small deliveries (the server's default fragment would hand over
  // ~2 s at once).
  EXPECT_GE(vectors, 25);
  ASSERT_GT(got.size(), 8000u);
  EXPECT_NEAR(test::tone_amplitude(got.data() + got.size() - 8000, 8000, 1000, 16000), 0.5, 0.05);
  EXPECT_TRUE(cap->alive());
}

TEST_F(Pulse, PipeSourceSamplesArriveConvertedAndUnloadMarksTheCaptureLost) {
  load_mic();
  auto cap = open_microphone(std::string("DeskMic"));
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  EXPECT_EQ(test::count_logs(Level::Info, "microphone open: DeskMic (microphone), 48000 Hz, 2 ch, F32"), 1);
  // Half a second of a 1 kHz tone on the left channel, silence on the right.
  std::vector<float> got = feed_tone(*cap);
  ASSERT_GT(got.size(), 7000u);
  // The live left channel is taken alone, at its full level.
  EXPECT_NEAR(test::tone_amplitude(got.data() + 1600, 4800, 1000, 16000), 0.5, 0.02);

  const int hosts = g_hosts_made;
  ASSERT_EQ(test::run("pactl unload-module " + mic_module), 0);
  mic_module.clear();
  for (int i = 0; i < 100 && cap->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(cap->alive());
  EXPECT_EQ(test::count_prefix(Level::Warn, "microphone stream error: "), 1);
  list_input_devices();  // the old host serves once more and is dropped
  EXPECT_EQ(g_hosts_made, hosts);
  auto list = list_input_devices();
  EXPECT_EQ(g_hosts_made, hosts + 1);
  EXPECT_EQ(list.size(), 1u);
}

// The sound server dies while the program runs and comes back. Meanwhile the
// ALSA host stands in, and its default device here opens but cannot record
// (it offers only mu-law). That stand-in must not stay once the server is back.
TEST_F(Pulse, ARestartedServerRecordsAgainAfterTheAlsaStandIn) {
  const auto conf = dir / "asound.conf";
  std::ofstream(conf) << "pcm.!default { type mulaw\n slave { pcm \"quiet\"\n format S16_LE } }\n"
                         "pcm.quiet { type null }\n";
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  load_mic();
  ASSERT_EQ(test::run("pactl set-default-source deskmic"), 0);
  {
    auto first = open_microphone(std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->label(), "DeskMic");
    EXPECT_GT(feed_tone(*first).size(), 7000u);
  }

  stop_server(SIGKILL);
  mic_module.clear();
  std::vector<std::string> away;
  for (int i = 0; i < 3; ++i) {
    auto r = open_microphone(std::nullopt);
    ASSERT_FALSE(r.has_value());
    away.push_back(r.error().text());
  }
  EXPECT_EQ(away.back(), "the microphone cannot be opened: the device offers no known sample format");

  ASSERT_TRUE(start_server());
  load_mic();
  ASSERT_EQ(test::run("pactl set-default-source deskmic"), 0);
  auto second = open_microphone(std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->label(), "DeskMic");
  std::vector<float> got = feed_tone(*second);
  ASSERT_GT(got.size(), 7000u);
  EXPECT_NEAR(test::tone_amplitude(got.data() + 1600, 4800, 1000, 16000), 0.5, 0.02);
}

TEST_F(Pulse, AStoppedServerThatContinuesGetsItsChosenSourceBack) {
  stall_then([] { ASSERT_EQ(kill(server, SIGCONT), 0); });
}

TEST_F(Pulse, AStoppedServerThatIsReplacedGetsItsChosenSourceBack) {
  stall_then([this] {
    stop_server(SIGKILL);  // the connection waiting on it fails
    mic_module.clear();
    ASSERT_TRUE(start_server());
    load_mic();
  });
}

TEST_F(Pulse, NoServerFallsBackToAlsa) {
  const std::string saved = getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (dir / "nobody-here").string()).c_str(), 1);
  auto pulse = make_pulse_host();
  EXPECT_FALSE(pulse.has_value());
  auto host = make_default_host();
  EXPECT_NE(host, nullptr);
  setenv("PULSE_SERVER", saved.c_str(), 1);
  EXPECT_TRUE(make_pulse_host().has_value());
}

TEST(PulseSilentServer, ASocketThatNeverAnswersGivesUpAndFallsBack) {
  const auto d = test::temp_dir("pulse-mute");
  const std::string path = (d / "native").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // accepts into the backlog, never answers
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  setenv("HOME", d.c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto pulse = make_pulse_host();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(pulse.has_value());
  EXPECT_LT(took, 8.0);
  close(fd);
  std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace fenro::audio
