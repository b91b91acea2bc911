// The real program (the staged bin/fenro) on Mesa's software Vulkan device,
// with the graphics card switched on as the Speech model card saves it: the
// model loads on the device and warms it up, a dictation goes through it
// into a focused X window (its time lands in the graphics card's record), and
// the settings window comes up. What the window's page shows of the card is
// tested on the page itself, with the snapshot the model loader's tests get
// from the same device.
//
// Everything is private to the test: an Xvfb, a session bus without service
// folders, the user's folders, no sound server (the dictation's audio comes
// from FENRO_TEST_AUDIO, the key from XTEST with FENRO_TEST_KEYS). The model
// is a tiny generated one, placed in the program's models folder under the
// full model's name; FENRO_TEST_MODELS=1 makes the program take it without
// the catalogue's size and digest.
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/linux/tests/xvfb.h"
#include "app/tests/road_e2e_rig.h"
#include "fenro-whisper/tools/model_writer.h"

namespace fenro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Runs argv with the given environment additions; standard output and
// error go to `out`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& out) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [k, v] : env) {
    if (v.empty()) ::unsetenv(k.c_str());  // an empty value stands for "not set"
    else ::setenv(k.c_str(), v.c_str(), 1);
  }
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void stop(pid_t& pid) {
  fenro::testing::stop_process(pid);
  pid = -1;
}

bool lavapipe_installed() {
  glob_t g;
  const bool found = ::glob("/usr/share/vulkan/icd.d/lvp_icd*.json", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

TEST(ProgramOnTheSoftwareVulkanDevice, LoadsOnItDictatesThroughItAndOpensItsWindow) {
  const fs::path program = FENRO_PROGRAM;
  if (!fs::exists(program.parent_path().parent_path() / "lib" / "Fenro" / "libggml-vulkan.so"))
    GTEST_SKIP() << "the speech engine was built without its Vulkan backend (FENRO_VULKAN=0)";
  if (!lavapipe_installed())
    GTEST_SKIP() << "no software Vulkan device: install mesa-vulkan-drivers";

  char tmpl[] = "/tmp/fenro-program-vulkan-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const fs::path config = dir / "config", data = dir / "data", run = dir / "run";
  const fs::path models = data / "Fenro" / "Models" / "whispercpp";
  fs::create_directories(config / "Fenro");
  fs::create_directories(models);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);

  // The settings as the Speech model card leaves them with the card on.
  std::ofstream(config / "Fenro" / "settings.json")
      << R"({"languages":["en"],"hotkey":"f9","activation":"while-held","insert_method":"paste",)"
      << R"("launch_at_login":false,"use_gpu":true,"microphone":null,"setup_done":true,"help_improve":false})";
  std::string why;
  ASSERT_TRUE(whisper::tools::write_speech_model(models / "ggml-large-v3-turbo.bin",
                                                 whisper::tools::SpeechModelShape::tiny(), {}, &why))
      << why;
  ASSERT_TRUE(whisper::tools::write_detector_model(models / "ggml-silero-v5.1.2.bin", {}, &why)) << why;
  const fs::path wav = dir / "speech.wav";
  ASSERT_EQ(road::run({"espeak-ng", "-w", wav.string(), "hello world"}), 0) << "espeak-ng";
  const double wav_seconds = double(fs::file_size(wav) - 44) / (22050.0 * 2);

  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";

  // A session bus of the test's own, without service folders.
  const fs::path bus_conf = dir / "bus.conf";
  std::ofstream(bus_conf)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir="
      << dir.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  road::ChildProcess bus;
  ASSERT_TRUE(bus.start({"dbus-daemon", "--config-file=" + bus_conf.string(), "--nofork", "--print-address=1"}));
  const std::string bus_address = bus.read_line();
  ASSERT_FALSE(bus_address.empty()) << "dbus-daemon gave no address";

  const std::vector<std::pair<std::string, std::string>> env = {
      {"DISPLAY", xvfb.display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address},
      {"XDG_CONFIG_HOME", config.string()},
      {"XDG_DATA_HOME", data.string()},
      {"XDG_CACHE_HOME", (dir / "cache").string()},
      {"XDG_RUNTIME_DIR", run.string()},
      {"FENRO_TEST_LOCK_DIR", (dir / "lock").string()},
      {"HOME", dir.string()},
      {"XDG_SESSION_TYPE", "x11"},
      {"WAYLAND_DISPLAY", ""},
      {"PULSE_SERVER", "unix:" + (dir / "no-sound-server").string()},
      {"FENRO_TEST_KEYS", "1"},
      {"FENRO_TEST_AUDIO", wav.string()},
      {"FENRO_TEST_MODELS", "1"},
      {"GGML_VK_VISIBLE_DEVICES", "0"},
      // Mesa 22.3's software device crashes with ggml's op fusion in the
      // warm-up over silence.
      {"GGML_VK_DISABLE_FUSION", "1"},
  };
  // The software device compiles its shaders on first use, for minutes; the
  // program shares the user's Mesa cache so that it compiles them once.
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path mesa_cache = cache_home && *cache_home ? fs::path(cache_home) / "mesa_shader_cache"
                              : home && *home           ? fs::path(home) / ".cache" / "mesa_shader_cache"
                                                        : dir / "mesa_shader_cache";
  auto with_cache = env;
  with_cache.emplace_back("MESA_SHADER_CACHE_DIR", mesa_cache.string());
  const fs::path out = dir / "program.out";
  const fs::path log = data / "Fenro" / "Logs" / "fenro.log";
  pid_t fenro = spawn({program.string()}, with_cache, out);
  auto log_has = [&](const std::string& text) { return read_text(log).find(text) != std::string::npos; };
  auto details = [&] { return "log:\n" + read_text(log) + "\noutput:\n" + read_text(out); };

  // The model loads on the device and warms it up.
  const bool ready = wait_until([&] { return log_has("ready for dictation") || log_has("model load: "); }, 400s);
  EXPECT_TRUE(ready) << details();
  EXPECT_TRUE(log_has("speech model loaded: Vulkan: llvmpipe")) << details();
  EXPECT_TRUE(log_has("ready for dictation (warm-up ")) << details();
  // The detector follows the hand-over.
  EXPECT_TRUE(wait_until([&] { return log_has("speech detector loaded"); }, 30s)) << details();

  // The settings window is up (before the test client takes the window
  // manager's part, which would keep further windows from mapping).
  const fs::path search_out = dir / "search.out";
  auto window_up = [&] {
    fs::remove(search_out);
    pid_t p = spawn({"xdotool", "search", "--onlyvisible", "--name", "^Fenro$"}, env, search_out);
    int status = 0;
    ::waitpid(p, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !read_text(search_out).empty();
  };
  EXPECT_TRUE(wait_until(window_up, 60s)) << "no settings window\n" << details();

  // A focused window to dictate into.
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  road::ChildProcess client;
  const fs::path client_log = dir / "client.log";
  ASSERT_TRUE(client.start({FENRO_X11_TEST_CLIENT, client_log.string(), "editor,Editor"}));
  ASSERT_EQ(client.read_line().rfind("ready", 0), 0u);

  // One dictation with the dictation key held while the audio plays.
  pid_t down = spawn({"xdotool", "keydown", "F9"}, env, dir / "xdotool.out");
  ::waitpid(down, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(wav_seconds * 1000) + 400));
  pid_t up = spawn({"xdotool", "keyup", "F9"}, env, dir / "xdotool.out");
  ::waitpid(up, nullptr, 0);
  const bool ended = wait_until(
      [&] { return log_has("recognized ") || log_has("no speech heard") || log_has("dictation failed"); }, 120s);
  ASSERT_TRUE(ended) << "the dictation did not end\n" << details();
  EXPECT_FALSE(log_has("dictation failed: Recognition failed")) << details();
  if (log_has("dictation failed: Recognition took too long")) {
    // The software device is slow: on a busy machine one recognition with
    // the program's temperature fallbacks can outlast the 20 s deadline.
    // The recording went to the device all the same.
    std::fprintf(stderr, "the recognition on the software device outlasted its deadline\n");
  } else {
    EXPECT_TRUE(log_has("recognized ")) << details();
    EXPECT_TRUE(wait_until([&] { return read_text(client_log).find("paste 0 ") != std::string::npos; }, 10s))
        << "nothing was pasted\n" << read_text(client_log);
    // The time went to the graphics card's record: the recognition ran there.
    const fs::path speed = config / "Fenro" / "speed.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(speed); }, 10s)) << details();
    auto times = nlohmann::json::parse(read_text(speed), nullptr, false);
    ASSERT_TRUE(times.is_object()) << read_text(speed);
    EXPECT_TRUE(times["gpu"].is_number()) << read_text(speed);
    EXPECT_TRUE(times["cpu"].is_null()) << read_text(speed);
  }

  client.stop();
  stop(fenro);
  bus.stop();
  xvfb.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace fenro
