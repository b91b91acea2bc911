// app/store: the user's files (settings.json, speed.json, the folders, the
// log) and the JSON helpers they share. Used by start-up, the main thread's
// commands, the finisher (speed) and the model loader (folders).
//
// The user's folders, as the program finds them.
#pragma once

#include <optional>
#include <string>

namespace fenro {

// XDG_CONFIG_HOME when it holds an absolute path, else ~/.config; none when no
// home folder can be found.
std::optional<std::string> user_config_dir();
// XDG_DATA_HOME when it holds an absolute path, else ~/.local/share; none
// when no home folder can be found.
std::optional<std::string> user_data_dir();

// The stand-in when a folder above is missing: a per-user folder
// "fenro-<uid>" in TMPDIR (else /tmp), created with mode 0700. A path that is
// a symlink or belongs to someone else is not used; the folder is then made
// under a fresh name. None when no such folder can be made (someone else
// holds every name): a folder of theirs must never receive our files.
std::optional<std::string> temp_fallback_dir();

// What stands in for a folder when neither the user's folder nor the
// stand-in can be had: below /dev/null nothing can be read or created
// (ENOTDIR, also for root), so writes fail and reads find nothing.
inline constexpr const char* kNoFolder = "/dev/null";
// Whether `path` is kNoFolder or below it.
bool below_no_folder(const std::string& path);

// The user configuration / data folder, else the stand-in, else kNoFolder.
std::string config_base_dir();
std::string data_base_dir();

// The Fenro folder under config_base_dir().
std::string fenro_config_dir();
// Fenro/Logs under data_base_dir(). Creates nothing.
std::string logs_dir();

// Creates a folder with its parents, mode 0777 less the umask. Below a
// stand-in folder no symlink is followed. Error text ("{} (os error {})") or
// none.
std::optional<std::string> create_dir_all(const std::string& path);

// "{description} (os error {n})" for an errno value.
std::string os_error_text(int err);

}  // namespace fenro
