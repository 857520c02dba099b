// Bounded reads of the files this program keeps: whatever stands at their
// paths (a FIFO, a device, a file cut or grown by an outside writer, a huge
// sparse file), the open never waits (`fs::open_regular`), the read never
// crashes and never reads more than its caller's bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"

namespace kestrova::fs {

// A kept file as read: its bytes, copied (so a writer cutting the file
// meanwhile only shortens them), and the stamp taken before they were read,
// so that the bytes are never older than the stamp. `steady` is true when a
// stamp taken after the read is the same and the bytes are as long as the
// stamp's size: the bytes are then one version of the file.
struct KeptFile {
  std::string bytes;
  FileStamp stamp;
  bool steady = false;
};

// Reads the regular file at `path` whole through `open_regular` (`flags` may
// add O_NOFOLLOW); none when it is missing. Fails with UnusableFile when it is
// not a regular file or holds more than `max_bytes` bytes (checked before
// reading, so a huge sparse file costs nothing), and with the OsError kind of
// any other failure.
std::optional<KeptFile> read_kept_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       int flags = 0);
// As `read_kept_file`, on the regular file open as `fd` (`path` names it in
// messages), for a caller that opened it inside a directory of its own.
KeptFile read_kept_fd(int fd, std::uint64_t max_bytes, const std::filesystem::path& path);

// Bytes in pages of their own, every page taken from the system in one call
// rather than by a fault per page as the bytes are first written (which is
// most of what reading a file of many megabytes into fresh memory costs).
// Move-only; the bytes never move while they fit in what was reserved.
class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Room for `capacity` bytes, of which the pages of the first `ready` are
  // taken at once (all by default) and the others as they are first written
  // or by `populate`; fails with std::bad_alloc.
  void reserve(std::size_t capacity, std::size_t ready = SIZE_MAX);
  // Takes at once the pages up to `upto` (within the room reserved) that
  // were not taken yet: for a caller that reserved room lazily so as to start
  // other work sooner, and now fills the rest.
  void populate(std::size_t upto) noexcept;
  // To `size` bytes, reserving room first when it needs more (new bytes
  // are zero).
  void resize(std::size_t size);
  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  operator std::string_view() const noexcept { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the length of the mapping at `data_`
  std::size_t ready_ = 0;     // the pages taken from its start
};

// The first `max_bytes` bytes of the regular file at `path` (all of a shorter
// one), for a reader that needs only its start however large it grew; none
// when it is missing. Opens as `read_kept_file` does and fails as it does,
// except that a larger file is no failure.
std::optional<std::string> read_file_head(const std::filesystem::path& path,
                                          std::uint64_t max_bytes, int flags = 0);
// As `read_file_head`, on the regular file open as `fd`.
std::string read_head_fd(int fd, std::uint64_t max_bytes, const std::filesystem::path& path);
// The last `max_bytes` bytes of the regular file at `path` (all of a shorter
// one), for a reader that keeps only the end of a log of any size; none when
// it is missing. Opens and fails as `read_file_head` does.
std::optional<std::string> read_file_tail(const std::filesystem::path& path,
                                          std::uint64_t max_bytes, int flags = 0);

}  // namespace kestrova::fs
