// The instance's D-Bus service and the second start's calls, between this
// test process and a helper process that plays the running Fenro, on a
// private session bus.
#include "app/linux/instance.h"

#include "app/linux/tests/instance_test_support.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fenro::testing::FixedBus;
using fenro::testing::Helper;
using fenro::testing::InstanceDirs;
using fenro::testing::LogCapture;

constexpr const char* kWarn = "log WARN fenro::linux::instance: ";

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    LogCapture::get().install();
    LogCapture::get().clear();
  }

  // Starts a helper playing the running instance, its object served at once.
  void start_instance(Helper& helper) {
    ASSERT_TRUE(helper.start({"acquire", "--serve", "0"}));
    ASSERT_EQ(helper.expect("acquired"), "acquired 1");
    ASSERT_TRUE(helper.expect("served"));
  }

  std::vector<std::string> info_lines() {
    std::vector<std::string> out;
    for (auto& l : LogCapture::get().lines())
      if (l.rfind("INFO ", 0) == 0) out.push_back(l);
    return out;
  }

  InstanceDirs dirs_;
  FixedBus bus_{dirs_.root() / "bus"};
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Introspection, WritesThirteenLinesAtTheGivenIndent) {
  EXPECT_EQ(write_introspection(4),
            "    <interface name=\"com.torvex.Fenro\">\n"
            "      <!--\n"
            "       The Settings window, as a click on the app in the launcher shows it.\n"
            "       -->\n"
            "      <method name=\"ShowSettings\">\n"
            "      </method>\n"
            "      <!--\n"
            "       Starts or stops a dictation, as a tap of the dictation key: what a desktop shortcut runs where "
            "Fenro cannot\n"
            "       see the key itself.\n"
            "       -->\n"
            "      <method name=\"Toggle\">\n"
            "      </method>\n"
            "    </interface>\n");
  EXPECT_EQ(write_introspection(0).substr(0, 10), "<interface");
}

TEST_F(Bus, ForwardedCallsReachTheInstanceObject) {
  ASSERT_TRUE(bus_.start());
  Helper instance;
  start_instance(instance);

  forward_to_running_instance("ShowSettings");
  EXPECT_TRUE(instance.expect("show-settings", 30s));
  // The first Toggle starts a hands-free dictation, the second stops it (the
  // instance runs while-held, where a tap of the key would start nothing).
  forward_to_running_instance("Toggle");
  EXPECT_EQ(instance.expect("action", 30s), "action 1");
  forward_to_running_instance("Toggle");
  EXPECT_EQ(instance.expect("action", 30s), "action 3");
  EXPECT_TRUE(LogCapture::get().lines().empty());

  auto connected = dbus::connect_session_bus();
  ASSERT_TRUE(connected.connection) << connected.error.text;
  GDBusConnection* c = connected.connection.get();

  auto other = dbus::call_method(c, kInstanceBusName, kInstanceObjectPath, kInstanceInterface, "Quit", nullptr, 3000);
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->name, "org.freedesktop.DBus.Error.UnknownMethod");

  auto introspect = dbus::call_method(c, kInstanceBusName, kInstanceObjectPath, "org.freedesktop.DBus.Introspectable",
                                      "Introspect", nullptr, 3000);
  ASSERT_FALSE(introspect.error) << introspect.error->text;
  const gchar* xml = nullptr;
  g_variant_get(introspect.body.get(), "(&s)", &xml);
  std::string doc = xml;
  EXPECT_NE(doc.find("\n" + write_introspection(2)), std::string::npos) << doc;
  for (const char* standard : {"org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Introspectable",
                               "org.freedesktop.DBus.Properties"})
    EXPECT_NE(doc.find(standard), std::string::npos) << standard;

  auto get = dbus::call_method(c, kInstanceBusName, kInstanceObjectPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kInstanceInterface, "Version"), 3000);
  EXPECT_TRUE(get.error);
  auto all = dbus::call_method(c, kInstanceBusName, kInstanceObjectPath, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", kInstanceInterface), 3000);
  ASSERT_FALSE(all.error) << all.error->text;
  GVariant* map = g_variant_get_child_value(all.body.get(), 0);
  EXPECT_EQ(g_variant_n_children(map), 0u);
  g_variant_unref(map);

  auto ping = dbus::call_method(c, kInstanceBusName, kInstanceObjectPath, "org.freedesktop.DBus.Peer", "Ping",
                                nullptr, 3000);
  EXPECT_FALSE(ping.error);
  dbus::close_connection(connected.connection);
  EXPECT_EQ(instance.count("action"), 2);  // none but the two toggles
}

TEST_F(Bus, CallsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  ::chmod(dirs_.root().c_str(), 0755);
  ASSERT_TRUE(bus_.start());
  Helper instance;
  start_instance(instance);

  Helper stranger;
  ASSERT_TRUE(stranger.start({"forward", "Toggle", "--uid", "65534"}));
  auto result = stranger.expect("result", 30s);
  ASSERT_TRUE(result);
  // Refused at once: AccessDenied is no answer to wait out.
  EXPECT_EQ(*result, "result org.freedesktop.DBus.Error.AccessDenied: Fenro answers only the user it runs for");
  EXPECT_EQ(instance.count("action", 300ms), 0);
}

TEST_F(Bus, NoInstanceEndsAfterTheGracePeriodNamingTheFreeLock) {
  ASSERT_TRUE(bus_.start());
  auto start = Clock::now();
  auto error = call_instance_method("ShowSettings");
  double took = seconds_since(start);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u) << *error;
  EXPECT_TRUE(error->ends_with("; no Fenro holds the lock")) << *error;
  EXPECT_GT(took, 0.5);
  EXPECT_LT(took, 3.0);
  EXPECT_TRUE(info_lines().empty());

  forward_to_running_instance("Toggle");
  auto lines = LogCapture::get().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN fenro::linux::instance: the running Fenro did not answer Toggle: "
                           "org.freedesktop.DBus.Error.ServiceUnknown: ",
                           0),
            0u)
      << lines[0];
}

TEST_F(Bus, AnInstanceThatNeverExportsItsObjectIsGivenUpAfter6s) {
  ASSERT_TRUE(bus_.start());
  Helper instance;  // owns the name, never serves
  ASSERT_TRUE(instance.start({"late", "-1"}));
  ASSERT_TRUE(instance.expect("ready"));
  auto start = Clock::now();
  auto error = call_instance_method("Toggle");
  double took = seconds_since(start);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("org.freedesktop.DBus.Error.Unknown", 0), 0u) << *error;
  EXPECT_EQ(error->find("no Fenro holds the lock"), std::string::npos) << *error;
  EXPECT_GT(took, 6.0);
  EXPECT_LT(took, 8.5);
  EXPECT_TRUE(info_lines().empty());
}

TEST_F(Bus, RetriesUntilTheOwnerOfTheNameExportsItsObject) {
  ASSERT_TRUE(bus_.start());
  Helper instance;
  ASSERT_TRUE(instance.start({"late", "1500"}));
  ASSERT_TRUE(instance.expect("ready"));

  auto start = Clock::now();
  auto error = call_instance_method("ShowSettings");
  EXPECT_FALSE(error) << *error;
  EXPECT_GT(seconds_since(start), 1.0);
  EXPECT_TRUE(instance.expect("show-settings", 30s));
  // The name had an owner all along: nothing about a missing name.
  EXPECT_TRUE(info_lines().empty());
}

// A start that takes longer than a second start waits (past 6 s before its
// window and its key are there): the second start's requests are answered
// at once and carried out, in their order, once the instance is served.
TEST_F(Bus, RequestsDuringALongStartAreKeptUntilTheInstanceIsServed) {
  ASSERT_TRUE(bus_.start());
  Helper instance;
  ASSERT_TRUE(instance.start({"acquire", "--serve", "7000"}));
  ASSERT_EQ(instance.expect("acquired"), "acquired 1");
  EXPECT_EQ(call_instance_method("ShowSettings"), std::nullopt);
  EXPECT_EQ(call_instance_method("Toggle"), std::nullopt);
  EXPECT_EQ(call_instance_method("ShowSettings"), std::nullopt);
  ASSERT_TRUE(instance.expect("served", 30s));
  ASSERT_TRUE(instance.expect("action", 30s));
  EXPECT_EQ(instance.count("show-settings", 300ms), 2);
  // None of them ran before the instance was being served.
  const auto lines = instance.lines();
  const auto serving = std::find(lines.begin(), lines.end(), "serving");
  ASSERT_NE(serving, lines.end());
  for (auto l = lines.begin(); l != serving; ++l)
    EXPECT_TRUE(*l != "show-settings" && l->rfind("action ", 0) != 0) << *l << " came before the serving";
  EXPECT_EQ(instance.count("action"), 1);
  EXPECT_TRUE(LogCapture::get().lines().empty());

  // Served, a call is carried out at once.
  forward_to_running_instance("Toggle");
  EXPECT_EQ(instance.expect("action", 30s), "action 3");
}

// A start that never comes to be served keeps a bounded number of requests;
// one past them is refused, so that the second start that made it says that
// it was not taken, rather than dropped while it passes for taken.
TEST_F(Bus, ARequestThatCannotBeKeptDuringASlowStartIsRefused) {
  ASSERT_TRUE(bus_.start());
  Helper instance;
  ASSERT_TRUE(instance.start({"acquire"}));  // claims, and is never served
  ASSERT_EQ(instance.expect("acquired"), "acquired 1");
  for (int i = 0; i < 16; ++i) ASSERT_EQ(call_instance_method(i % 2 ? "Toggle" : "ShowSettings"), std::nullopt) << i;
  auto refused = forward_to_running_instance("Toggle");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("org.freedesktop.DBus.Error.LimitsExceeded: ", 0), 0u) << *refused;
  EXPECT_TRUE(LogCapture::get().contains("the running Fenro did not answer Toggle: " + *refused));
}

TEST_F(Bus, AnInstanceThatNeverAnswersEndsTheCallAfter3s) {
  ASSERT_TRUE(bus_.start());
  Helper mute;
  ASSERT_TRUE(mute.start({"mute"}));
  ASSERT_TRUE(mute.expect("ready"));
  auto start = Clock::now();
  auto error = call_instance_method("Toggle");
  double took = seconds_since(start);
  EXPECT_EQ(error, std::optional<std::string>("no reply in 3 s"));
  EXPECT_GT(took, 2.9);
  EXPECT_LT(took, 4.5);
  EXPECT_EQ(mute.count("call Toggle"), 1);
}

TEST_F(Bus, StartWithoutABusWarnsAndTheWatcherTakesTheNameLater) {
  Helper instance;
  ASSERT_TRUE(instance.start({"acquire", "--serve", "0"}));
  ASSERT_EQ(instance.expect("acquired"), "acquired 1");
  auto lines = instance.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind(std::string(kWarn) + "session bus: ", 0), 0u) << lines.front();
  EXPECT_NE(lines.front().find("; Fenro's commands are not on the bus"), std::string::npos) << lines.front();
  ASSERT_TRUE(instance.expect("served"));

  // The bus comes up before the watcher's first test, 2 s after serving: the
  // call meanwhile finds no owner but a live Fenro holding the lock.
  ASSERT_TRUE(bus_.start());
  auto error = call_instance_method("ShowSettings");
  EXPECT_FALSE(error) << *error;
  EXPECT_TRUE(instance.expect("show-settings", 30s));
  EXPECT_TRUE(instance.expect(std::string(kWarn) + "instance: the session bus name was lost; Fenro took it again"));
  auto infos = info_lines();
  ASSERT_FALSE(infos.empty());
  for (auto& l : infos)
    EXPECT_EQ(l, "INFO fenro::linux::instance: Fenro (pid " + std::to_string(instance.pid()) +
                     ") is without its session bus name for now; waiting for it to take it again");
}

TEST_F(Bus, TheWatcherRetakesTheNameAfterTheBusRestarts) {
  ASSERT_TRUE(bus_.start());
  Helper instance;
  start_instance(instance);

  // The bus restarts and somebody else is quicker to take the name.
  bus_.stop();
  ASSERT_TRUE(bus_.start());
  auto squatter = request_bus_name();
  ASSERT_TRUE(squatter.connection) << squatter.error;
  auto failed = instance.expect(std::string(kWarn) + "instance: the session bus name is lost and could not be taken again: ",
                                30s);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("com.torvex.Fenro"), std::string::npos) << *failed;
  // Told once, not at every retry: the watcher retries within this time; on
  // a machine too slow for that there are only fewer retries to tell.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(instance.count(std::string(kWarn) + "instance: the session bus name is lost"), 1);

  dbus::close_connection(squatter.connection);
  EXPECT_TRUE(instance.expect(std::string(kWarn) + "instance: the session bus name was lost; Fenro took it again",
                              30s));
  forward_to_running_instance("Toggle");
  EXPECT_EQ(instance.expect("action", 30s), "action 1");
  for (auto& l : LogCapture::get().lines()) EXPECT_EQ(l.rfind("INFO ", 0), 0u) << l;
}

}  // namespace
}  // namespace fenro::linux
