#include "app/store/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace fenro
