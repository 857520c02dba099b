#include "kestrova/base/kept_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kestrova/base/text.hpp"

namespace kestrova::fs {

namespace {

[[noreturn]] void throw_unusable(UnusableFile::Reason reason, int code, const std::string& what,
                                 const std::filesystem::path& path) {
  throw UnusableFile(
      reason, "[Errno " + std::to_string(code) + "] " + what + ": " + text::repr(path.string()),
      code);
}

[[noreturn]] void throw_not_regular(int code, const std::filesystem::path& path) {
  throw_unusable(UnusableFile::Reason::kNotRegular, code,
                 code == EISDIR ? std::strerror(EISDIR) : "Not a regular file", path);
}

}  // namespace

Fd open_regular(const std::filesystem::path& path, int flags, unsigned mode) {
  int raw;
  do {
    // O_NONBLOCK: the open of a FIFO waits for its other end, for ever when
    // nobody comes; with it, the open returns (or fails with ENXIO) at once.
    raw = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    if (err == ENXIO || err == EISDIR) throw_not_regular(err == EISDIR ? EISDIR : EINVAL, path);
    if (err == ELOOP && (flags & O_NOFOLLOW) != 0) {
      throw OsError("Refusing to follow the symbolic link " + text::repr(path.string()), err);
    }
    throw_os_error(err, path.string());
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) throw_not_regular(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
  // The descriptor behaves as an ordinary one from here on.
  if ((flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now >= 0) ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
  }
  return fd;
}

std::size_t read_at(int fd, char* out, std::size_t length, std::uint64_t offset,
                    const std::filesystem::path& path) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::optional<KeptFile> read_kept_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       int flags) {
  Fd fd;
  try {
    fd = open_regular(path, O_RDONLY | (flags & O_NOFOLLOW));
  } catch (const FileNotFound&) {
    return std::nullopt;
  }
  KeptFile kept;
  kept.stamp = stamp_fd(fd.get());
  if (kept.stamp.size > max_bytes) {
    throw_unusable(UnusableFile::Reason::kTooLarge, EFBIG, std::strerror(EFBIG), path);
  }
  // Read in steps, never trusting the size: a file cut meanwhile ends the
  // read early, one grown meanwhile is read on up to the bound.
  constexpr std::size_t kStep = 1 << 20;
  std::string& bytes = kept.bytes;
  bytes.reserve(static_cast<std::size_t>(kept.stamp.size));
  for (;;) {
    const std::uint64_t room = max_bytes - bytes.size();
    // One byte past the bound tells a file grown beyond it.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, room) + 1);
    const std::size_t at = bytes.size();
    bytes.resize(at + want);
    const std::size_t got = read_at(fd.get(), bytes.data() + at, want, at, path);
    bytes.resize(at + got);
    if (bytes.size() > max_bytes) {
      throw_unusable(UnusableFile::Reason::kTooLarge, EFBIG, std::strerror(EFBIG), path);
    }
    if (got < want) break;
  }
  kept.steady = bytes.size() == kept.stamp.size && stamp_fd(fd.get()) == kept.stamp;
  return kept;
}

}  // namespace kestrova::fs
