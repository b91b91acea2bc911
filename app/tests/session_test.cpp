#include <gtest/gtest.h>

#include "app/linux/desktop_session.h"
#include "app/tests/test_env.h"

namespace fenro::linux {
namespace {

using fenro::testing::ScopedEnv;
using fenro::testing::TempDir;
using fenro::testing::write_file;

TEST(Session, FixEnvironment) {
  struct Case {
    std::optional<std::string> session_type, wayland_display, display, gdk_backend, dmabuf;
    std::optional<std::string> want_gdk, want_dmabuf;
  };
  const Case cases[] = {
      {"wayland", std::nullopt, ":0", std::nullopt, std::nullopt, "x11", "1"},
      {"wayland", std::nullopt, ":0", "wayland", std::nullopt, "wayland", std::nullopt},
      {"wayland", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "wayland-0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"wayland", std::nullopt, ":0", "x11", std::nullopt, "x11", "1"},
      {"wayland", std::nullopt, ":0", "", "", "", ""},
      {"wayland", std::nullopt, std::nullopt, std::nullopt, "0", std::nullopt, "0"},
      {"x11", std::nullopt, ":0", std::nullopt, std::nullopt, std::nullopt, "1"},
      {"x11", "", ":0", std::nullopt, std::nullopt, "x11", "1"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("XDG_SESSION_TYPE", c.session_type);
    env.set("WAYLAND_DISPLAY", c.wayland_display);
    env.set("DISPLAY", c.display);
    env.set("GDK_BACKEND", c.gdk_backend);
    env.set("WEBKIT_DISABLE_DMABUF_RENDERER", c.dmabuf);
    fix_environment();
    auto get = [](const char* k) { const char* v = getenv(k); return v ? std::optional<std::string>(v) : std::nullopt; };
    EXPECT_EQ(get("GDK_BACKEND"), c.want_gdk);
    EXPECT_EQ(get("WEBKIT_DISABLE_DMABUF_RENDERER"), c.want_dmabuf);
  }
}

TEST(Session, WaylandAndDesktopKind) {
  ScopedEnv env;
  env.set("XDG_SESSION_TYPE", "Wayland");
  env.set("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_FALSE(is_wayland());
  env.set("XDG_SESSION_TYPE", "x11");
  env.set("WAYLAND_DISPLAY", "");
  EXPECT_TRUE(is_wayland());

  const std::pair<std::optional<std::string>, DesktopKind> kinds[] = {
      {"ubuntu:GNOME", DesktopKind::Gnome}, {"KDE", DesktopKind::Kde},        {"X-Cinnamon", DesktopKind::Other},
      {"kde:unity", DesktopKind::Gnome},    {"", DesktopKind::Other},         {std::nullopt, DesktopKind::Other},
      {"gnome-classic", DesktopKind::Gnome}, {"XKDE", DesktopKind::Other},
  };
  for (const auto& [value, kind] : kinds) {
    env.set("XDG_CURRENT_DESKTOP", value);
    EXPECT_EQ(desktop_kind(), kind) << value.value_or("(unset)");
  }
}

TEST(Session, OsPrettyName) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"NAME=x\r\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single' \n", "'Single' "},
      {"PRETTY_NAME=\n", ""},
      {"NAME=x\n", "Linux"},
  };
  for (const auto& [text, want] : cases) {
    write_file(dir / "os-release", text);
    EXPECT_EQ(os_pretty_name(dir / "os-release"), want);
  }
  EXPECT_EQ(os_pretty_name(dir / "missing"), "Linux");
}

TEST(Session, DetectLanguages) {
  struct Case {
    std::optional<std::string> language, lc_all, lang;
    LanguageSources sources;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "de_DE.UTF-8", {"[('xkb', 'us'), ('xkb', 'ru')]", "", ""}, {"de", "en", "ru"}},
      {"pt_BR:pt:en", std::nullopt, "pt_BR.UTF-8", {}, {"pt", "en"}},
      {std::nullopt, std::nullopt, "C.UTF-8", {std::nullopt, "", "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"us,ua\"\n"}, {"en", "uk"}},
      {std::nullopt, std::nullopt, "nb_NO.UTF-8", {}, {"no"}},
      {"fil_PH::iw_IL", std::nullopt, std::nullopt, {}, {"tl", "he"}},
      {std::nullopt, "zu_ZA.UTF-8", std::nullopt, {std::nullopt, "LayoutList=de, fr\n", ""}, {"de", "fr"}},
      {std::nullopt, std::nullopt, "sr@latin", {"[('ibus', 'anthy')]", "", ""}, {"sr"}},
      {std::nullopt, std::nullopt, std::nullopt, {"[('xkb', 'de+nodeadkeys'), ('xkb', 'US')]", "", ""}, {"de"}},
      {std::nullopt, std::nullopt, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("LANGUAGE", c.language);
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", std::nullopt);
    env.set("LANG", c.lang);
    EXPECT_EQ(detect_languages_from(c.sources), c.want) << c.lang.value_or("-");
  }
}

}  // namespace
}  // namespace fenro::linux

#include <sys/stat.h>

#include "app/store/paths.h"

namespace fenro {
namespace {

TEST(Paths, XdgFoldersNeedAbsolutePaths) {
  testing::ScopedEnv env;
  env.set("HOME", "/home/someone");
  env.set("XDG_CONFIG_HOME", "relative/dir");
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(user_config_dir(), "/home/someone/.config");
  EXPECT_EQ(user_data_dir(), "/data");
  EXPECT_EQ(logs_dir(), "/data/Fenro/Logs");
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(fenro_config_dir(), "/home/someone/.config/Fenro");
}

TEST(Paths, TemporaryStandInIsPrivateAndNeverAPlantedLink) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  std::string planted = tmp / ("fenro-" + std::to_string(geteuid()));
  std::filesystem::create_directory(tmp / "elsewhere");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", planted);

  std::string dir = temp_fallback_dir().value_or("");
  EXPECT_NE(dir, planted);
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(temp_fallback_dir(), dir) << "the same folder is found again";

  // An existing folder that others can enter is not used either.
  testing::TempDir tmp2;
  env.set("TMPDIR", tmp2.path());
  std::string open_dir = tmp2 / ("fenro-" + std::to_string(geteuid()));
  std::filesystem::create_directory(open_dir);
  chmod(open_dir.c_str(), 0777);
  EXPECT_NE(temp_fallback_dir(), open_dir);
}

// Someone who plants every name the stand-in may take gets nothing: no
// folder comes back, and what stands in then can hold no file.
TEST(Paths, NoStandInWhenEveryNameIsPlanted) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  std::filesystem::create_directory(tmp / "theirs");
  const std::string base = tmp / ("fenro-" + std::to_string(geteuid()));
  std::filesystem::create_directory_symlink(tmp / "theirs", base);
  for (int i = 1; i < 16; ++i) std::filesystem::create_directory_symlink(tmp / "theirs", base + "-" + std::to_string(i));
  EXPECT_EQ(temp_fallback_dir(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "theirs"));

  std::string below = std::string(kNoFolder) + "/Fenro/Logs";
  EXPECT_TRUE(below_no_folder(below));
  EXPECT_TRUE(below_no_folder(kNoFolder));
  EXPECT_FALSE(below_no_folder("/dev/nullx/Fenro"));
  EXPECT_TRUE(create_dir_all(below).has_value());
}

// Below the stand-in no link is followed, wherever it came from.
TEST(Paths, FoldersBelowTheStandInFollowNoLink) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  std::string dir = temp_fallback_dir().value_or("");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(create_dir_all(dir + "/Fenro/Models/whispercpp"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/Fenro/Models/whispercpp"));

  std::filesystem::create_directory(tmp / "theirs");
  std::filesystem::create_directory_symlink(tmp / "theirs", dir + "/Fenro/Logs");
  EXPECT_TRUE(create_dir_all(dir + "/Fenro/Logs/deeper").has_value());
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "theirs"));
}

}  // namespace
}  // namespace fenro
