// Safe opens and bounded reads of the files this program keeps: whatever
// stands at their paths (a FIFO, a device, a file cut or grown by an outside
// writer, a huge sparse file), an open never waits, a read never crashes and
// never reads more than its caller's bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"

namespace kestrova::fs {

// What stands at the path of a kept file cannot be used as it is: it is not a
// regular file, or it is larger than its reader's bound. A cache rebuilds
// the file; a reader of state reports it as it reports any unreadable file.
class UnusableFile : public OsError {
 public:
  enum class Reason { kNotRegular, kTooLarge };
  UnusableFile(Reason reason, const std::string& message, int code)
      : OsError(message, code), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// Opens `path` with `flags` (an access mode, with O_CREAT, O_APPEND,
// O_NOFOLLOW, ... as needed; O_CLOEXEC is added) without ever waiting on what
// stands there, and checks on the open descriptor that it is a regular file.
// Fails with UnusableFile for anything else (a directory with code EISDIR),
// FileNotFound when missing, and the OsError kind of any other failure.
Fd open_regular(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// Reads up to `length` bytes at `offset` of `fd` into `out`, through short
// reads and EINTR; gives how many it read before the end of the file. A read
// error fails with its OsError kind (naming `path` when given).
std::size_t read_at(int fd, char* out, std::size_t length, std::uint64_t offset,
                    const std::filesystem::path& path = {});

inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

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
std::optional<KeptFile> read_kept_file(const std::filesystem::path& path,
                                       std::uint64_t max_bytes = kUnbounded, int flags = 0);

}  // namespace kestrova::fs
