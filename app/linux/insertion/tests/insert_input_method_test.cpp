// Typing under an input method that composes keys: IBus (its daemon, its
// GTK module and its XIM server, all real) with the pinyin engine turns
// typed letters into Chinese or keeps them in its preedit, so the text must
// be pasted; with a keyboard-layout engine it is typed as before.
#include "app/linux/insertion/input_method.h"
#include "app/linux/insertion/insert.h"

#include "app/linux/tests/insert_clients.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::Child;
using fenro::testing::LogCapture;
using fenro::testing::run;
using fenro::testing::wait_until;

const auto* g_env = ::testing::AddGlobalTestEnvironment(new fenro::testing::ServerAndBus(true));

// The IBus daemon of the test's session, with its XIM server.
class IBus {
 public:
  ::testing::AssertionResult start() {
    if (!daemon_.start({"ibus-daemon", "--xim", "--panel=disable", "--emoji-extension=disable"}, false))
      return ::testing::AssertionFailure() << "ibus-daemon did not start";
    // Up once it answers on its bus, and its XIM server once it owns its
    // selection (XIM clients look for it as they start).
    if (!wait_until([&] { return current_input_context().has_value(); }, 30s))
      return ::testing::AssertionFailure() << "ibus-daemon does not answer";
    if (!wait_until([] { return xim_server_up(); }, 30s))
      return ::testing::AssertionFailure() << "the IBus XIM server did not come up";
    return ::testing::AssertionSuccess();
  }

  // The tool's exit status says nothing (it fails also when the engine was
  // set): the engine it then reports does.
  ::testing::AssertionResult set_engine(const std::string& name) {
    run({"ibus", "engine", name});
    std::string now;
    if (wait_until([&] {
          now.clear();
          run({"ibus", "engine"}, &now);
          return now.substr(0, now.find('\n')) == name;
        }, 20s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the engine is " << now;
  }

  // The input context IBus gives the keys to (its own stand-in while no
  // client has the focus).
  std::optional<std::string> current_input_context() {
    auto address = ibus_address();
    if (!address) return std::nullopt;
    std::string out;
    if (run({"gdbus", "call", "--address", *address, "--dest", "org.freedesktop.IBus", "--object-path",
             "/org/freedesktop/IBus", "--method", "org.freedesktop.DBus.Properties.Get", "org.freedesktop.IBus",
             "CurrentInputContext"},
            &out) != 0)
      return std::nullopt;
    return out;
  }

 private:
  static std::optional<std::string> ibus_address() {
    const auto bus = std::filesystem::path(getenv("XDG_CONFIG_HOME")) / "ibus" / "bus";
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(bus, ec))
      if (auto a = ibus_address_from_file(fenro::testing::read_file(f.path()))) return a;
    return std::nullopt;
  }
  static bool xim_server_up() {
    auto c = x11_connect();
    if (!c) return false;
    static constexpr char kName[] = "@server=ibus";
    Reply<xcb_intern_atom_reply_t> a(
        xcb_intern_atom_reply(c->get(), xcb_intern_atom(c->get(), 0, sizeof kName - 1, kName), nullptr));
    if (!a) return false;
    Reply<xcb_get_selection_owner_reply_t> o(
        xcb_get_selection_owner_reply(c->get(), xcb_get_selection_owner(c->get(), a->atom), nullptr));
    return o && o->owner != 0;
  }

  Child daemon_;
};

TEST(InputMethodRules, AddressFileAndLayoutEngines) {
  struct Name {
    const char* display;
    const char* file;
  } names[] = {
      {":0", "m-unix-0"},
      {":12.0", "m-unix-12"},
      {"localhost:10.0", "m-localhost-10"},
      {"", "m-unix-0"},
  };
  for (const Name& n : names) EXPECT_EQ(ibus_address_file_name(n.display, "m"), n.file) << n.display;

  EXPECT_EQ(ibus_address_from_file("# written by ibus-daemon\nIBUS_ADDRESS=unix:abstract=/x,guid=1\n"
                                   "IBUS_DAEMON_PID=7\n"),
            "unix:abstract=/x,guid=1");
  EXPECT_FALSE(ibus_address_from_file("# IBUS_ADDRESS=unix:abstract=/x\nIBUS_DAEMON_PID=7\n"));

  struct Engine {
    const char* framework;
    const char* name;
    bool layout;
  } engines[] = {
      {"IBus", "xkb:us::eng", true},    {"IBus", "xkb:de:neo:deu", true}, {"IBus", "libpinyin", false},
      {"IBus", "anthy", false},         {"IBus", "m17n:hi:itrans", false}, {"Fcitx 5", "keyboard-us", true},
      {"Fcitx 5", "pinyin", false},     {"Fcitx 5", "mozc", false},       {"IBus", "", true},
  };
  for (const Engine& e : engines)
    EXPECT_EQ(is_layout_engine(e.framework, e.name), e.layout) << e.framework << " " << e.name;
}

// An input method bus that takes the connection and never answers (a
// daemon stopped or hung) holds the insertion back only for a bounded time:
// no composing engine is reported, and typing goes on.
TEST(InputMethodRules, AHungInputMethodBusIsGivenUpOn) {
  const auto dir = fenro::testing::make_temp_dir("fenro-im-hung");
  const std::string path = (dir / "bus").string();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  setenv("IBUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  std::atomic<bool> done{false};
  std::optional<ComposingInputMethod> found;
  std::thread asking([&] {
    found = composing_input_method();
    done = true;
  });
  const bool answered = wait_until([&] { return done.load(); }, 20s);
  if (!answered) shutdown(listener, SHUT_RDWR);  // lets a hung call end, so the thread can be joined
  asking.join();
  EXPECT_TRUE(answered) << "the check waited on a bus that never answers";
  EXPECT_FALSE(found.has_value());
  unsetenv("IBUS_ADDRESS");
  close(listener);
  std::filesystem::remove_all(dir);
}

// "sing a song of sixpence" typed into pinyin becomes Chinese characters or
// stays in the preedit: it is pasted instead, into a GTK entry (IBus's GTK
// module) and into xterm (XIM), exactly. Under the English engine the text
// is typed as before.
TEST(TypingUnderAnInputMethod, ComposingEngineGetsThePasteLayoutEngineTheKeys) {
  const auto dir = fenro::testing::make_temp_dir("fenro-im");
  fenro::testing::Clients clients(dir);
  ASSERT_TRUE(clients.start_window_manager());
  IBus ibus;
  ASSERT_TRUE(ibus.start());
  setenv("GTK_IM_MODULE", "ibus", 1);
  setenv("XMODIFIERS", "@im=ibus", 1);
  LogCapture::get().install();

  const std::string text = "sing a song of sixpence";
  struct Case {
    const char* engine;
    bool xterm;
    bool pasted;
  } cases[] = {
      {"libpinyin", false, true},
      {"libpinyin", true, true},
      {"xkb:us::eng", false, false},
      {"xkb:us::eng", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + (c.xterm ? " into xterm" : " into a GTK entry"));
    ASSERT_TRUE(ibus.set_engine(c.engine));
    const auto before = ibus.current_input_context();
    const std::string name = "client" + std::to_string(n++);
    ASSERT_TRUE(c.xterm ? clients.start_xterm(name) : clients.start_entry(name));
    // The client's own input context has the keys once it is focused.
    ASSERT_TRUE(wait_until([&] { return ibus.current_input_context() != before; }, 20s))
        << "the client did not connect to IBus";

    LogCapture::get().clear();
    EXPECT_EQ(insert_text(text, true, 0).kind, InsertOutcome::Kind::Inserted);
    if (c.xterm) EXPECT_TRUE(fenro::testing::becomes([&] { return clients.xterm(); }, text));
    else EXPECT_TRUE(fenro::testing::becomes([&] { return clients.entry(); }, text));
    EXPECT_EQ(LogCapture::get().contains("composes typed keys"), c.pasted);
    clients.stop_clients();
  }
  unsetenv("GTK_IM_MODULE");
  unsetenv("XMODIFIERS");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenro::linux
