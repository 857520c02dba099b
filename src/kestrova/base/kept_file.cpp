#include "kestrova/base/kept_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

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

namespace {

// Fills `bytes` from the file open as `fd`, whose stamp `stamp` was taken:
// never trusting the size, so a file cut meanwhile ends the read early and
// one grown meanwhile is read on in steps up to the bound. The buffer holds
// the size it had and the one byte that tells it grew, so a steady file is
// read in one call into a buffer that never moves.
void fill_kept(int fd, std::uint64_t max_bytes, const std::filesystem::path& path,
               const FileStamp& stamp, std::string& bytes) {
  if (stamp.size > max_bytes) {
    throw_too_large(path);
  }
  constexpr std::size_t kStep = 1 << 20;
  const std::uint64_t expected = stamp.size;
  bytes.reserve(static_cast<std::size_t>(expected) + 1);
  bool probed = false;  // the byte past the size it had was asked for
  for (;;) {
    const std::size_t at = bytes.size();
    std::size_t want;
    if (at < expected) {
      want = static_cast<std::size_t>(expected - at);
    } else if (!probed) {
      probed = true;
      want = 1;
    } else {
      // One byte past the bound tells a file grown beyond it.
      want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, max_bytes - at) + 1);
    }
    bytes.resize(at + want);
    const std::size_t got = read_at(fd, bytes.data() + at, want, at, path);
    bytes.resize(at + got);
    if (bytes.size() > max_bytes) {
      throw_too_large(path);
    }
    if (got < want) break;
  }
}

constexpr std::size_t kPage = 4096;

}  // namespace

KeptFile read_kept_fd(int fd, std::uint64_t max_bytes, const std::filesystem::path& path) {
  KeptFile kept;
  kept.stamp = stamp_fd(fd);
  fill_kept(fd, max_bytes, path, kept.stamp, kept.bytes);
  kept.steady = kept.bytes.size() == kept.stamp.size && stamp_fd(fd) == kept.stamp;
  return kept;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      ready_(std::exchange(other.ready_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    ready_ = std::exchange(other.ready_, 0);
  }
  return *this;
}

void PageBuffer::reserve(std::size_t capacity, std::size_t ready) {
  if (capacity <= capacity_) return;
  if (capacity > SIZE_MAX - kPage) throw std::bad_alloc();
  const std::size_t length = (capacity + kPage - 1) / kPage * kPage;
  // Every page wanted now in one call, rather than a fault per page as the
  // bytes are first written.
  const bool whole = ready >= length;
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | (whole ? MAP_POPULATE : 0), -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* start = static_cast<char*>(mapped);
  if (size_ > 0) std::memcpy(start, data_, size_);
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = start;
  capacity_ = length;
  ready_ = whole ? length : 0;
  if (!whole) populate(std::max(ready, size_));
}

void PageBuffer::populate(std::size_t upto) noexcept {
  upto = std::min((upto + kPage - 1) / kPage * kPage, capacity_);
  if (upto <= ready_) return;
  // A kernel without this advice leaves the pages to be taken as they are
  // written, which costs only time.
  (void)::madvise(data_ + ready_, upto - ready_, MADV_POPULATE_WRITE);
  ready_ = upto;
}

void PageBuffer::resize(std::size_t size) {
  if (size > capacity_) reserve(std::max(size, capacity_ + capacity_ / 2));
  // Fresh anonymous pages are zero; bytes given up are zeroed again so that
  // growing gives zeros as std::string's resize does.
  if (size < size_) std::memset(data_ + size, 0, size_ - size);
  size_ = size;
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
