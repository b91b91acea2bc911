#include "app/store/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "app/store/paths.h"

namespace fenro {

namespace {

OwnFileError error_of(int err) {
  OwnFileError e;
  e.os_error = err;
  switch (err) {
    case ENOENT:
    case ENOTDIR: e.kind = OwnFileError::Kind::Missing; break;
    // ELOOP: a link where none is followed; ENXIO: a pipe without a reader or
    // a socket opened for writing; EISDIR: a folder opened for writing.
    case ELOOP:
    case ENXIO:
    case EISDIR: e.kind = OwnFileError::Kind::NotAFile; break;
    default: e.kind = OwnFileError::Kind::Failed; break;
  }
  return e;
}

Expected<UniqueFd, OwnFileError> open_checked(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(error_of(errno));
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(error_of(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(OwnFileError{OwnFileError::Kind::NotAFile, 0});
  return owned;
}

}  // namespace

std::string OwnFileError::text() const {
  switch (kind) {
    case Kind::NotAFile:
      if (os_error != 0) return os_error_text(os_error);
      return "not a regular file";
    case Kind::TooLarge: return "the file is too large";
    case Kind::Missing:
    case Kind::Failed: break;
  }
  return os_error_text(os_error);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Expected<UniqueFd, OwnFileError> open_own_file(const std::string& path, Links links) {
  return open_checked(path, O_RDONLY | (links == Links::Refuse ? O_NOFOLLOW : 0), 0);
}

Expected<std::string, OwnFileError> read_own_file(const std::string& path, std::size_t max_bytes, Links links) {
  auto fd = open_own_file(path, links);
  if (!fd) return unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return unexpected(error_of(errno));
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return unexpected(OwnFileError{OwnFileError::Kind::TooLarge, 0});
  // The size is only a hint (files of /proc say 0, a file may grow while it
  // is read): the bound holds for what the reads return.
  std::string text;
  text.reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(error_of(errno));
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes)
      return unexpected(OwnFileError{OwnFileError::Kind::TooLarge, 0});
    text.append(buf, static_cast<std::size_t>(n));
  }
}

Expected<UniqueFd, OwnFileError> open_own_file_for_append(const std::string& path, unsigned mode) {
  return open_checked(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, mode);
}

namespace {

// Removes what stands at `path` without following it: a link goes, not what
// it points to; a folder goes with what it holds (links inside are removed,
// not followed).
void clear_path(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A regular file with a single name is ours to write; anything else (a
// pipe, a device, a folder, a second name of a file of the user's) is not.
bool writable_as_ours(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1;
}

}  // namespace

Expected<UniqueFd, OwnFileError> open_own_file_for_writing(const std::string& path, OwnWrite how, unsigned mode) {
  const int base = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Something planted again between the removal and the open costs another
  // round; a path that keeps being refilled wins after a few.
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (how == OwnWrite::Resume) {
      int fd;
      do {
        fd = ::open(path.c_str(), base | O_APPEND, mode);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        UniqueFd owned(fd);
        if (writable_as_ours(fd)) return owned;
      } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR && errno != EWOULDBLOCK &&
                 errno != ETXTBSY && errno != EACCES) {
        return unexpected(error_of(errno));
      } else {
        last_error = errno;
      }
      clear_path(path);
      continue;
    }
    clear_path(path);
    int fd;
    do {
      fd = ::open(path.c_str(), base | O_EXCL, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno != EEXIST) return unexpected(error_of(errno));
      last_error = errno;
      continue;
    }
    UniqueFd owned(fd);
    if (writable_as_ours(fd)) return owned;
  }
  return unexpected(error_of(last_error));
}

std::optional<std::string> replace_own_file(const std::string& path, std::string_view bytes,
                                            const std::function<std::optional<std::string>()>& before_rename) {
  const std::string tmp = path + ".tmp";
  auto opened = open_own_file_for_writing(tmp, OwnWrite::Fresh);
  if (!opened) return opened.error().text();
  UniqueFd fd = std::move(*opened);
  // A temporary file that will never be renamed is removed: nothing half
  // written (or empty, on a full disk) is left beside the real one.
  auto fail = [&](int err) -> std::optional<std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return os_error_text(err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The rename must never put a half-written file in place of the old one.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (before_rename) {
    if (auto error = before_rename()) {
      ::unlink(tmp.c_str());
      return error;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return std::nullopt;
}

KeptAside keep_aside(const std::string& path, std::string_view suffix) {
  for (int n = 0; n < 1000; ++n) {
    std::string target = path + std::string(suffix);
    if (n > 0) target += "." + std::to_string(n);
    // RENAME_NOREPLACE: the look for a free name and the move are one step.
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    int err = rc == 0 ? 0 : errno;
    if (err == EINVAL) {
      // A file system without that flag: look first, then move; only a name
      // taken in between can be lost, and nothing but this program takes it.
      struct stat st;
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (errno != ENOENT) return {std::nullopt, os_error_text(errno)};
      rc = ::rename(path.c_str(), target.c_str());
      err = rc == 0 ? 0 : errno;
    }
    if (err == 0) return {target, std::nullopt};
    if (err == EEXIST || err == ENOTEMPTY) continue;
    struct stat st;
    if ((err == ENOENT || err == ENOTDIR) && ::lstat(path.c_str(), &st) != 0) return {};  // nothing stands there
    return {std::nullopt, os_error_text(err)};
  }
  return {std::nullopt, "every name for keeping " + path + " is taken"};
}

}  // namespace fenro
