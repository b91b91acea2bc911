// A window whose web process is killed, with real GTK and WebKitGTK under
// Xvfb: the overlay's page comes back in the state the program last sent it
// and shows the next one, cut to its boxes on the X server; the settings
// window shows a live page again when it is asked for.
#include <dirent.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/settings_window.h"
#include "app/shell/shell.h"
#include "app/shell/tests/overlay_window_config.h"

// From gdk/gdkx.h, whose Xlib macros (None, Bool) clash with GoogleTest.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace fenro_test {
const fenro::shell::AssetTable& shell_test_assets();
}

namespace fenro::shell {
namespace {

using Clock = std::chrono::steady_clock;

// The shell run once, driven by steps: each waits (polled every 50 ms, at
// most 30 s) for its condition, then acts. The whole run stays under the
// test's own limit, so a stuck step is reported by its name.
struct Steps {
  struct Step {
    std::string name;
    std::function<bool()> ready;
    std::function<void()> act;
  };
  std::vector<Step> steps;
  size_t next = 0;
  Clock::time_point started = Clock::now();
  std::string failure;
  std::optional<App> app;

  void add(std::string name, std::function<bool()> ready, std::function<void()> act = {}) {
    steps.push_back({std::move(name), std::move(ready), std::move(act)});
  }

  int run(const AssetTable& assets, std::function<void(const App&)> setup) {
    RunOptions o;
    o.config = build_app_config();
    o.config.assets = &assets;
    o.commands = commands;
    guint poller = 0;
    o.setup = [&](const App& a) {
      app = a;
      started = Clock::now();
      poller = g_timeout_add(50, +[](gpointer data) -> gboolean {
        static_cast<Steps*>(data)->poll();
        return G_SOURCE_CONTINUE;
      }, this);
      setup(a);
    };
    auto result = shell::run(std::move(o));
    if (poller) g_source_remove(poller);
    if (!result) {
      failure = "run failed: " + result.error();
      return -1;
    }
    if (next < steps.size() && failure.empty()) failure = "stopped before step " + steps[next].name;
    return *result;
  }

  void poll() {
    while (next < steps.size()) {
      Step& s = steps[next];
      if (!s.ready || s.ready()) {
        started = Clock::now();
        ++next;
        auto act = s.act;
        if (act) act();
        continue;
      }
      if (Clock::now() - started > std::chrono::seconds(30)) {
        failure = "step timed out: " + s.name;
        app->exit(98);
      }
      return;
    }
  }

  CommandHandler commands;
};

// Every WebKitWebProcess this test process started (directly or below a
// child), by process id.
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> web;
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    std::ifstream cmdline("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    const std::string name = argv0.substr(argv0.rfind('/') + 1);
    if (name == "WebKitWebProcess") web.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  std::vector<pid_t> ours;
  for (pid_t pid : web)
    for (pid_t p = pid; p > 1 && parent.count(p); p = parent[p])
      if (parent[p] == getpid()) {
        ours.push_back(pid);
        break;
      }
  return ours;
}

// Kills every web process of this test with SIGKILL, as a crash or the
// kernel's out-of-memory killer would end it; the number killed.
int kill_web_processes() {
  int killed = 0;
  for (pid_t pid : web_processes())
    if (kill(pid, SIGKILL) == 0) ++killed;
  return killed;
}

// Counts the ends of a view's web process.
void count_ends(WebKitWebView* view, int* ends) {
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     ++*static_cast<int*>(data);
                   }),
                   ends);
}

// The answer of the page to a script, asked again with each poll once the
// last answer came; "(failed)" when the page could not answer.
struct PageAnswer {
  std::string script;
  std::optional<std::string> answer;
  bool pending = false;

  explicit PageAnswer(std::string s) : script(std::move(s)) {}
  // Asks when no question is out; the last answer equals `expected`.
  bool is(WebKitWebView* view, const std::string& expected) {
    if (!pending && view) {
      pending = true;
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), -1, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<PageAnswer*>(data);
            self->pending = false;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (!v) {
              self->answer = "(failed)";
              return;
            }
            char* text = jsc_value_to_string(v);
            self->answer = text ? text : "";
            g_free(text);
            g_object_unref(v);
          },
          this);
    }
    return answer == expected;
  }
};

// The window's bounding shape on the X server, as the box around it (left,
// top, right, bottom; all 0 when it shows nothing).
std::array<int, 4> shape_box(unsigned long xid) {
  std::array<int, 4> box{0, 0, 0, 0};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return box;
  }
  if (auto* r = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, xid, XCB_SHAPE_SK_BOUNDING),
                                               nullptr)) {
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r);
    int l = INT_MAX, t = INT_MAX, rt = 0, b = 0;
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r); ++i) {
      l = std::min<int>(l, rects[i].x);
      t = std::min<int>(t, rects[i].y);
      rt = std::max<int>(rt, rects[i].x + rects[i].width);
      b = std::max<int>(b, rects[i].y + rects[i].height);
    }
    if (l != INT_MAX) box = {l, t, rt, b};
    free(r);
  }
  xcb_disconnect(c);
  return box;
}

// The box of the capsule as the page lays it out, in whole pixels.
const char* const kCapsuleBox =
    "(() => { const r = document.getElementById('capsule').getBoundingClientRect();"
    " return [r.left, r.top, r.right, r.bottom].map(Math.round).join(','); })()";

std::string box_text(const std::array<int, 4>& b) {
  return std::to_string(b[0]) + "," + std::to_string(b[1]) + "," + std::to_string(b[2]) + "," + std::to_string(b[3]);
}

// The overlay window as the program builds it, the last "overlay" state
// replayed to its page.
WindowConfig overlay_config() {
  WindowConfig c = test_windows::overlay_config();
  c.replay_events = {"overlay"};
  return c;
}

// The overlay's web process is killed in the middle of a recording: the
// page is loaded again in a new process, gets the recording state again
// (the capsule comes back, cut on the X server), and shows the notice the
// program sends next.
TEST(WebProcessEnds, TheOverlaysPageComesBackWithItsStateAndShowsTheNext) {
  Steps s;
  int ends = 0, killed = 0;
  unsigned long xid = 0;
  std::optional<Window> w;
  PageAnswer mode(
      "(() => { const c = document.getElementById('capsule');"
      " if (!c || c.hidden || c.classList.contains('message')) return 'no capsule';"
      " return document.getElementById('mic').classList.contains('live') ? 'recording' : 'other'; })()");
  PageAnswer notice(
      "(() => { const c = document.getElementById('capsule');"
      " return c && !c.hidden && c.classList.contains('message') ?"
      " document.getElementById('result-text').textContent : ''; })()");
  PageAnswer capsule_before(kCapsuleBox), capsule_after(kCapsuleBox), notice_box(kCapsuleBox);
  auto cut_to = [&](PageAnswer& box) {
    return [&] {
      if (!box.answer || *box.answer == "(failed)") {
        box.is(w->web_view(), "");
        return false;
      }
      return box_text(shape_box(xid)) == *box.answer;
    };
  };
  const std::string recording =
      R"({"mode":"recording","steps":[0.6,0.8,0.7],"key":"Ctrl","key_name":"Right Ctrl",)"
      R"("key_verb":"Tap","latched":false,"note":null,"escape":true})";
  int code = s.run(ui_assets(), [&](const App& app) {
    auto built = app.build_window(overlay_config());
    ASSERT_TRUE(built);
    w = *built;
    count_ends(w->web_view(), &ends);
    s.add("page loaded", [&] { return !webkit_web_view_is_loading(w->web_view()); }, [&] {
      w->show();
      w->emit("overlay", recording);
    });
    s.add("mapped", [&] {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
      if (!gdk || !gdk_window_is_viewable(gdk)) return false;
      xid = gdk_x11_window_get_xid(gdk);
      return true;
    });
    s.add("recording", [&] { return mode.is(w->web_view(), "recording"); });
    s.add("cut to the capsule", cut_to(capsule_before), [&] { killed = kill_web_processes(); });
    s.add("the web process ended", [&] { return ends >= 1; }, [&] { mode.answer.reset(); });
    // Nothing is sent after the kill: the state comes back by itself.
    s.add("recording again", [&] { return mode.is(w->web_view(), "recording"); });
    s.add("cut to the capsule again", cut_to(capsule_after), [&] {
      w->emit("overlay", R"({"mode":"message","text":"Copied: press Ctrl+V","icon":"copied","problem":false})");
    });
    s.add("the notice", [&] { return notice.is(w->web_view(), "Copied: press Ctrl+V"); });
    s.add("cut to the notice", cut_to(notice_box), [&] { s.app->exit(0); });
  });
  ASSERT_EQ(code, 0) << s.failure << " (web processes killed: " << killed << ", ends seen: " << ends
                     << ", the page's mode: " << mode.answer.value_or("none") << ")";
  EXPECT_GE(killed, 1);
  EXPECT_EQ(capsule_after.answer, capsule_before.answer) << "the capsule came back elsewhere";
  EXPECT_NE(notice_box.answer, capsule_after.answer) << "the notice is cut as the recording capsule";
}

// The settings window's web process is killed: asking for the window again
// shows a live page (it runs its scripts and answers), never the empty view.
TEST(WebProcessEnds, TheSettingsWindowShowsALivePageWhenAskedForAgain) {
  unsetenv("FENRO_TEST_PROBE");
  Steps s;
  int ready = 0, ends = 0, killed = 0;
  s.commands = [&](const App&, Invocation call, Responder reply) {
    if (call.command == "ready") ++ready;
    reply.resolve(nullptr);
  };
  PageAnswer text("document.body ? document.body.textContent.trim() : ''");
  auto show = [&] { show_settings_window(*s.app, [] { return SettingsMode::Normal; }); };
  auto view = [&]() -> WebKitWebView* {
    auto win = s.app->get_window("settings");
    return win ? win->web_view() : nullptr;
  };
  int code = s.run(fenro_test::shell_test_assets(), [&](const App&) {
    show();
    s.add("page ready", [&] { return ready == 1; }, [&] {
      count_ends(view(), &ends);
      killed = kill_web_processes();
    });
    s.add("the web process ended", [&] { return ends >= 1; }, show);
    s.add("the page runs again", [&] { return ready == 2; });
    s.add("the page answers", [&] { return text.is(view(), "settings test page"); }, [&] {
      auto win = s.app->get_window("settings");
      EXPECT_TRUE(win && gtk_widget_get_visible(GTK_WIDGET(win->gtk_window())));
      EXPECT_EQ(s.app->windows().size(), 1u);
      s.app->exit(0);
    });
  });
  ASSERT_EQ(code, 0) << s.failure << " (web processes killed: " << killed << ", ends seen: " << ends
                     << ", the page said: " << text.answer.value_or("nothing") << ")";
  EXPECT_GE(killed, 1);
}

// A page that keeps losing its web process: three times it is loaded again
// at once; the fourth time within a minute it waits (the window shows no
// page meanwhile), and asking for the window then builds a new one whose
// page runs at once.
TEST(WebProcessEnds, ASettingsPageThatKeepsEndingIsBuiltAnewWhenAskedFor) {
  unsetenv("FENRO_TEST_PROBE");
  Steps s;
  int ready = 0, ends = 0;
  s.commands = [&](const App&, Invocation call, Responder reply) {
    if (call.command == "ready") ++ready;
    reply.resolve(nullptr);
  };
  PageAnswer text("document.body ? document.body.textContent.trim() : ''");
  GtkWindow* first = nullptr;
  auto show = [&] { show_settings_window(*s.app, [] { return SettingsMode::Normal; }); };
  auto window = [&] { return s.app->get_window("settings"); };
  int code = s.run(fenro_test::shell_test_assets(), [&](const App&) {
    show();
    for (int i = 1; i <= 4; ++i) {
      s.add("page ready " + std::to_string(i), [&, i] { return ready == i; }, [&, i] {
        if (i == 1) {
          first = window()->gtk_window();
          count_ends(window()->web_view(), &ends);
        }
        EXPECT_FALSE(window()->page_lost());
        EXPECT_GE(kill_web_processes(), 1);
      });
      s.add("ended " + std::to_string(i), [&, i] { return ends == i; });
    }
    s.add("the page waits", [&] { return window() && window()->page_lost(); }, show);
    s.add("a new window's page runs", [&] { return ready == 5 && text.is(window()->web_view(), "settings test page"); },
          [&] {
            EXPECT_NE(window()->gtk_window(), first) << "the lost page's window was shown again";
            EXPECT_FALSE(window()->page_lost());
            EXPECT_EQ(s.app->windows().size(), 1u);
            s.app->exit(0);
          });
  });
  ASSERT_EQ(code, 0) << s.failure << " (pages ready: " << ready << ", ends seen: " << ends << ")";
}

}  // namespace
}  // namespace fenro::shell
