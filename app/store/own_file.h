// app/store: the user's files (settings.json, speed.json, the folders, the
// log) and the JSON helpers they share. Used by start-up, the main thread's
// commands, the finisher (speed) and the model loader (folders).
//
// Opening and reading the program's own files in the user's folders. Such a
// path can hold anything: a named pipe (a plain open would wait for a writer
// for ever, while this process holds the instance lock), a link to /dev/zero
// (a plain read never ends), a folder or a file of gigabytes. Every reader of
// those folders goes through here: the open never waits, only a regular file
// is accepted, and no more than a stated bound is ever read.
//
// Thread contract: no state; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenro-core/expected.h"

namespace fenro {

// Bound for the small records of the configuration folder (settings.json,
// speed.json, desktop entries and other text files read whole): theirs are a
// few hundred bytes.
inline constexpr std::size_t kSmallFileLimit = 1 << 20;

// Whether a symbolic link at the path itself is followed.
enum class Links { Follow, Refuse };

struct OwnFileError {
  enum class Kind {
    Missing,     // nothing at the path (ENOENT, ENOTDIR)
    NotAFile,    // a folder, pipe, socket, device, or a refused link
    TooLarge,    // more bytes than the reader's bound
    Failed,      // any other error of the system
  };
  Kind kind = Kind::Failed;
  int os_error = 0;  // errno where the system gave one
  // "{description} (os error {n})", or a sentence for the other kinds.
  std::string text() const;
};

// An owned file descriptor, closed when the value goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens an existing regular file for reading without waiting: O_NONBLOCK
// (a pipe answers at once), close-on-exec, O_NOFOLLOW with Links::Refuse,
// then fstat: anything but a regular file is NotAFile.
Expected<UniqueFd, OwnFileError> open_own_file(const std::string& path, Links links = Links::Follow);

// The whole file, at most `max_bytes`: a larger file (by its size, or by
// what a read still finds past the bound, as in /proc) is TooLarge and
// nothing of it is returned.
Expected<std::string, OwnFileError> read_own_file(const std::string& path, std::size_t max_bytes,
                                                  Links links = Links::Follow);

// Opens the file for appending, creating it with `mode` (less the umask),
// never through a link and without waiting; anything but a regular file is
// closed again and refused.
Expected<UniqueFd, OwnFileError> open_own_file_for_append(const std::string& path, unsigned mode);

// The writers' side. Temporary and partial files (settings.json.tmp, a
// desktop entry's .tmp, a model's .part) bear names that only this program
// uses, so whatever else stands at such a path (a link to a file of the
// user's, a pipe, a folder, a second name of another file) is in the way:
// it is removed, never followed nor written through, and the write goes on.
enum class OwnWrite {
  Fresh,   // an empty file, whatever stood there before
  Resume,  // a regular file of ours is kept as it is (appended to); one this
           // process may not write (left by another user) is replaced
};

// Opens `path` for writing (with O_APPEND for Resume), creating it with
// `mode` less the umask; never waits, never follows a link. What it answers
// is a regular file with one name: fstat on it gives the length to resume
// from.
Expected<UniqueFd, OwnFileError> open_own_file_for_writing(const std::string& path, OwnWrite how,
                                                           unsigned mode = 0666);

// Puts `bytes` at `path` in one step: they go to `path` + ".tmp" (opened as
// above), are synced, and the temporary file is renamed over `path` only once
// all of them are on disk. A full disk or a crash leaves the old file whole;
// a failed write removes its temporary file. The folder must exist. The
// system's error text on failure. `before_rename`, when given, runs once the
// bytes are on disk and right before the rename; its error stops the write
// there (the temporary file is removed) and is returned.
std::optional<std::string> replace_own_file(
    const std::string& path, std::string_view bytes,
    const std::function<std::optional<std::string>()>& before_rename = {});

// Where keep_aside put what stood at a path.
struct KeptAside {
  std::optional<std::string> kept_as;  // none: nothing stood there
  std::optional<std::string> error;    // the system's error text: it still stands there
};

// Moves whatever stands at `path` (a file, a pipe, a folder, a link: the
// name itself is renamed, nothing is followed, opened or read) to the first
// of `path` + `suffix`, `path` + `suffix` + ".1", ".2", … (up to ".999")
// that is free. Nothing is ever renamed over an existing name, so an older
// file kept the same way stays as it is.
KeptAside keep_aside(const std::string& path, std::string_view suffix);

}  // namespace fenro
