// The application configuration: one fixed record that start-up builds once
// and hands to the shell. It names the program, carries the security policy
// under which the pages are shown, the default window icon, the windows that
// may use the script interface, and the embedded web page.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/shell/assets.h"

namespace fenro::shell {

struct Version {
  int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string_view name;
  Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr int kIconSide = 32;

struct AppConfig {
  std::string_view identifier;       // "com.torvex.Fenro"
  std::string_view product_name;     // "Fenro"
  std::string_view executable_name;  // "fenro"
  std::string_view version_text;     // "1.0.3"
  Version version;
  PackageInfo package;
  // The policy every page is delivered with; the shell adds the assets'
  // script digests to its script sources.
  std::string_view security_policy;
  // 32 x 32 pixels of 8-bit RGBA, rows from the top: the icon of every
  // window that has none of its own.
  std::vector<std::uint8_t> window_icon;
  // Only windows with exactly these labels may invoke commands and listen
  // for events, and only from pages served from `assets`.
  std::array<std::string_view, 2> granted_windows;
  const AssetTable* assets = nullptr;
};

// Builds the program's record. Every value is a constant of the program; an
// embedded icon that cannot be decoded leaves the window icon empty.
AppConfig build_app_config();

// Reads "major.minor.patch" (digits only, no leading zeros but "0").
bool parse_version(std::string_view text, Version& out);

}  // namespace fenro::shell
