#include "kestrova/base/file_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"

namespace kestrova::fs {

namespace {

std::int64_t ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FileStamp stamp_of(const struct stat& st, std::string tag) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = ns(st.st_mtim);
  s.ctime_ns = ns(st.st_ctim);
  s.tag = std::move(tag);
  return s;
}

FileStamp stamp_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os_error(errno);
  return stamp_of(st);
}

std::optional<FileStamp> stamp_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return stamp_of(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw_os_error(errno, path.string());
}

std::int64_t file_system_now(const std::filesystem::path& probe, std::uint64_t* device) {
  // Only a regular file is touched: a FIFO or device planted at the probe's
  // path neither holds the open nor gets its times set.
  Fd fd = open_regular(probe, O_WRONLY | O_CREAT | O_NOFOLLOW);
  // Times set to "now" are taken by the file system (the server's clock on a
  // network file system), and the ctime moves with them.
  if (::futimens(fd.get(), nullptr) != 0) throw_os_error(errno, probe.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, probe.string());
  if (device != nullptr) *device = static_cast<std::uint64_t>(st.st_dev);
  return ns(st.st_ctim);
}

bool settled(const FileStamp& stamp, std::int64_t now_ns) noexcept {
  return stamp.ctime_ns < now_ns;
}

}  // namespace kestrova::fs
