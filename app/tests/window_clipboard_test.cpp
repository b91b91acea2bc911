// The settings window's copy of the last dictation where no X display serves
// the X11 clipboard (Wayland without Xwayland), on GTK's own clipboard. GTK
// runs on the test's Xvfb here, since no Wayland compositor can run on the
// build machines; the X11 clipboard is kept from finding a display by
// clearing DISPLAY once GTK holds its connection. Another client (xclip)
// then reads what GTK serves.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/linux/insertion/clipboard.h"
#include "app/window/commands.h"

namespace fenro {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `xclip -o -selection clipboard` on `display` while this thread's main
// loop serves the selection; its output, or none when it failed.
std::optional<std::string> read_clipboard_with_xclip(const std::string& display) {
  std::string display_var = "DISPLAY=" + display;
  gchar* argv[] = {const_cast<gchar*>("xclip"), const_cast<gchar*>("-o"), const_cast<gchar*>("-selection"),
                   const_cast<gchar*>("clipboard"), nullptr};
  gchar* envp[] = {display_var.data(), nullptr};
  GPid pid = 0;
  gint out_fd = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv, envp, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                nullptr, nullptr, &pid, nullptr, &out_fd, nullptr, &error)) {
    ADD_FAILURE() << "xclip: " << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  int status = 0;
  const auto limit = Clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (Clock::now() < limit) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    g_usleep(10000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(out_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(out_fd);
  g_spawn_close_pid(pid);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(WindowClipboard, CopyLastWithoutAnXDisplayGoesThroughGtk) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");

  auto state = std::make_shared<AppState>(default_settings(), Speed{});
  auto ctx = std::make_shared<UiContext>(state, nullptr, default_desktop_hooks());
  state->last_text.set("Grüße ohne X");
  // The X11 clipboard finds no display: the text cannot go there, and the
  // tray's copy (no focused window) keeps that error.
  EXPECT_EQ(copy_last_dictation(*ctx),
            "the clipboard could not be written: " + std::string(linux::kClipboardNotSupported));

  std::string answer;
  CommandReply reply{[&](std::string json) { answer = json; }, [&](std::string e) { answer = "error: " + e; }};
  ASSERT_TRUE(dispatch_command(ctx, {"copy_last", "{}"}, reply));
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(read_clipboard_with_xclip(display), "Grüße ohne X");

  // A second dictation replaces it.
  state->last_text.set("second");
  ASSERT_TRUE(dispatch_command(ctx, {"copy_last", "{}"}, reply));
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(read_clipboard_with_xclip(display), "second");
  setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace fenro
