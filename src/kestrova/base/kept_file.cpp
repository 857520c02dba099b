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

[[noreturn]] void throw_too_large(const std::filesystem::path& path) {
  throw UnusableFile("[Errno " + std::to_string(EFBIG) + "] " + std::strerror(EFBIG) + ": " +
                         text::repr(path.string()),
                     EFBIG);
}

}  // namespace

std::optional<KeptFile> read_kept_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       int flags) {
  std::optional<Fd> opened = open_regular_if_exists(path, O_RDONLY | (flags & O_NOFOLLOW));
  if (!opened) return std::nullopt;
  return read_kept_fd(opened->get(), max_bytes, path);
}

KeptFile read_kept_fd(int fd, std::uint64_t max_bytes, const std::filesystem::path& path) {
  KeptFile kept;
  kept.stamp = stamp_fd(fd);
  if (kept.stamp.size > max_bytes) {
    throw_too_large(path);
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
    const std::size_t got = read_at(fd, bytes.data() + at, want, at, path);
    bytes.resize(at + got);
    if (bytes.size() > max_bytes) {
      throw_too_large(path);
    }
    if (got < want) break;
  }
  kept.steady = bytes.size() == kept.stamp.size && stamp_fd(fd) == kept.stamp;
  return kept;
}

std::optional<std::string> read_file_head(const std::filesystem::path& path,
                                          std::uint64_t max_bytes, int flags) {
  std::optional<Fd> opened = open_regular_if_exists(path, O_RDONLY | (flags & O_NOFOLLOW));
  if (!opened) return std::nullopt;
  return read_head_fd(opened->get(), max_bytes, path);
}

std::string read_head_fd(int fd, std::uint64_t max_bytes, const std::filesystem::path& path) {
  // The size only sizes the buffer: a file cut meanwhile ends the read early.
  const std::uint64_t size = stamp_fd(fd).size;
  std::string bytes(static_cast<std::size_t>(std::min(size, max_bytes)), '\0');
  bytes.resize(read_at(fd, bytes.data(), bytes.size(), 0, path));
  return bytes;
}

std::optional<std::string> read_file_tail(const std::filesystem::path& path,
                                          std::uint64_t max_bytes, int flags) {
  std::optional<Fd> opened = open_regular_if_exists(path, O_RDONLY | (flags & O_NOFOLLOW));
  if (!opened) return std::nullopt;
  const std::uint64_t size = stamp_fd(opened->get()).size;
  const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  bytes.resize(read_at(opened->get(), bytes.data(), bytes.size(), from, path));
  return bytes;
}

}  // namespace kestrova::fs
