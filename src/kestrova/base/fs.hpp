// Small file-system operations: owner-only writes, appends that reach the disk,
// private directories, and walks that do not follow unexpected links.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/errors.hpp"

namespace kestrova::fs {

namespace stdfs = std::filesystem;

// RAII owner of a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// What stands at the path of a kept file cannot be used as it is: it is not a
// regular file (code EISDIR for a directory), or it is larger than its
// reader's bound (code EFBIG). A cache rebuilds the file; a reader of state
// reports it as it reports any unreadable file.
class UnusableFile : public OsError {
 public:
  UnusableFile(const std::string& message, int code) : OsError(message, code) {}
};

// Opens `path` with `flags` (an access mode, with O_CREAT, O_APPEND,
// O_NOFOLLOW, ... as needed; O_CLOEXEC is added) without ever waiting on what
// stands there, and checks on the open descriptor that it is a regular file.
// Fails with UnusableFile for anything else (a directory with code EISDIR),
// FileNotFound when missing, and the OsError kind of any other failure.
Fd open_regular(const std::filesystem::path& path, int flags, unsigned mode = 0600);
// As `open_regular` for `name` inside the open directory `dir` (or relative
// to the working folder with AT_FDCWD); `shown` names the file in messages.
Fd open_regular_at(int dir, const char* name, int flags, const std::filesystem::path& shown,
                   unsigned mode = 0600);
// As `open_regular`, but none when nothing is at `path`.
std::optional<Fd> open_regular_if_exists(const std::filesystem::path& path, int flags);

// Reads up to `length` bytes at `offset` of `fd` into `out`, through short
// reads and EINTR; gives how many it read before the end of the file. A read
// error fails with its OsError kind (naming `path` when given).
std::size_t read_at(int fd, char* out, std::size_t length, std::uint64_t offset,
                    const std::filesystem::path& path = {});

// The first offset in [`pos`, `end`) of `fd` that holds data rather than a
// hole of a sparse file, `end` when only a hole is left there: the bytes of
// a hole are zeros, which a scan for a byte other than zero can step over
// unread. `pos` itself where the file system cannot tell.
std::uint64_t data_at_or_after(int fd, std::uint64_t pos, std::uint64_t end) noexcept;

// Reads the whole regular file through `open_regular`, so that a FIFO or a
// device in its place fails (as UnusableFile) instead of holding the read.
// Fails with the OsError kind of the failure.
std::string read_file(const stdfs::path& path);
// As `read_file`, but none when the file does not exist.
std::optional<std::string> read_file_if_exists(const stdfs::path& path);
// As `read_file_if_exists`, and fills `st` from the open descriptor, so the
// status describes exactly the bytes read (not a file that replaced them).
std::optional<std::string> read_file_with_stat(const stdfs::path& path, struct stat& st);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
void write_all(int fd, std::string_view data);

// Renames `src` over `dst` in one step (replacing an existing `dst`). Fails with
// the OsError kind of the failure, message "[Errno N] <strerror>: '<src>' -> '<dst>'".
void rename_over(const stdfs::path& src, const stdfs::path& dst);

// The one whole-file replacement of the program. Writes `data` to a temporary
// file `temp_file_for(path)` (created exclusively with `mode`), syncs it
// (unless `sync` is false: for a file a crash may leave stale) and renames it
// over `path` through `rename` (`rename_over` when empty; callers pass one
// that retries). The target directory must exist (else FileNotFound); on
// every failure the temporary file is removed and the target is untouched.
// The target's mode is set to `mode` after the replace; failures of the mode
// changes are ignored. Once the file is in place, what killed writers of the
// same target left beside it goes (`remove_stale_temp_files_of`).
void atomic_write(const stdfs::path& path, std::string_view data,
                  const std::function<void(const stdfs::path&, const stdfs::path&)>& rename = {},
                  unsigned mode = 0600, bool sync = true);

// `atomic_write` in two halves, for a writer that takes its lock only to put
// the file in place: the constructor writes (and unless `sync` is false,
// syncs) the temporary file and fails as `atomic_write` does; `put_in_place`
// renames it over the target (through `rename`, `rename_over` when empty) and
// sets the target's mode. A write not put in place removes its temporary file
// when destroyed. Neither half sweeps (`remove_stale_temp_files_of`).
class PendingWrite {
 public:
  PendingWrite(const stdfs::path& path, std::string_view data, unsigned mode = 0600,
               bool sync = true);
  ~PendingWrite();
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
  void put_in_place(const std::function<void(const stdfs::path&, const stdfs::path&)>& rename = {});

 private:
  stdfs::path path_, temp_;
  unsigned mode_;
  bool pending_ = true;
};

// Appends `data` to `path` (created 0600; an existing file is brought to 0600,
// ignoring a refusal), then fsyncs. When the file is not empty, its last byte is
// not a line feed and `repair_torn_line` is set, a line feed goes first, so a
// line torn by a crash does not swallow the new one. The directory must exist.
// A symbolic link at `path` is refused (OsError naming it), never written
// through, and so is anything but a regular file (UnusableFile).
void append_synced(const stdfs::path& path, std::string_view data, bool repair_torn_line = true);

// The first half of `append_synced`: opens, appends and returns the open file,
// so that a caller can force it to disk after letting go of a lock.
Fd append_unsynced(const stdfs::path& path, std::string_view data, bool repair_torn_line = true);
// The steps of `append_unsynced`, for a caller that reads the file between
// them: `open_for_append` opens (creating 0600, bringing an existing file to
// 0600, refusing a link and anything but a regular file) for appending, for reading too with
// `repair_torn_line`; `append_to` appends `data` to the open `fd`, after a line
// feed when `repair_torn_line` is set and the file ends inside a line; a
// failure names `path` when given.
Fd open_for_append(const stdfs::path& path, bool repair_torn_line = true);
void append_to(int fd, std::string_view data, bool repair_torn_line = true,
               const stdfs::path& path = {});
// Forces `fd` to disk and closes it; fails with the OsError of either step,
// naming `path` when given. An empty `fd` is nothing to do.
void sync_and_close(Fd& fd, const stdfs::path& path = {});

// Opens `path` without following a link at its last component. A link there
// fails with OsError "Refusing to follow the symbolic link '<path>'"; other
// failures with the OsError kind of the failure.
Fd open_nofollow(const stdfs::path& path, int flags, unsigned mode = 0600);

// The mark that sets this program's temporary files apart from any other
// program's: `temp_file_for` names them `.<name>.kestrova-<pid>-<32 hex>.tmp`.
inline constexpr std::string_view kTempMark = "kestrova-";

// A fresh name for a temporary file of this process beside `target`:
// `.<name>.kestrova-<pid>-<32 hex>.tmp` (random hex, so concurrent writers of
// one target never meet).
stdfs::path temp_file_for(const stdfs::path& target);

// Which form of temporary file name `file_name` has for the target named
// `target_name`: one of this program's (`temp_file_for`), the unmarked
// `.<name>.<pid>-<32 hex>.tmp` that earlier builds gave theirs, or neither.
enum class TempForm { kNone, kMarked, kUnmarked };
struct TempName {
  TempForm form = TempForm::kNone;
  long long writer_pid = 0;  // the process that made it, in either form
};
TempName parse_temp_name(std::string_view file_name, std::string_view target_name) noexcept;

// Whether `file_name` is one of this program's temporary files of the target
// named `target_name` (the marked form only: what earlier builds left is not
// told apart from another program's file by its name alone).
bool is_temp_file_of(std::string_view file_name, std::string_view target_name) noexcept;

// The folders in which leftovers of other processes may be swept: the
// program's homes. Set once at start-up (the kit knows no home); unset,
// nothing is swept beyond a write's own temporary file.
using SweepScope = bool (*)(const stdfs::path& dir) noexcept;
void set_sweep_scope(SweepScope scope) noexcept;

// Removes, beside `target`, the temporary files that writers of `target`
// killed between create and rename left, when `target`'s folder is in the
// sweep scope: regular files named by `temp_file_for` for `target` (or in the
// unmarked form of earlier builds) whose writer process is gone and that are
// ten seconds old (a writer in another pid namespace also looks gone), or that
// were last changed more than `max_age_seconds` ago (a reused process id).
// Never another target's, another program's, a link or a directory; outside
// the scope nothing at all. Best effort.
void remove_stale_temp_files_of(const stdfs::path& target, double max_age_seconds = 3600) noexcept;

// Cuts `path` back to the end of its last line feed (to empty when it has
// none), dropping a last line that a crash left unfinished. A missing file is
// left alone. Returns the number of bytes removed.
std::size_t truncate_to_last_line(const stdfs::path& path);
// Creates `path` and missing parents with mode 0700 (existing modes unchanged).
void make_private_dirs(const stdfs::path& path);
// Removes `path` and everything below it without following any link (a link is
// removed itself); directories we cannot enter are opened up first. Best effort.
void remove_tree(const stdfs::path& path) noexcept;

// Best-effort mode change that never follows a link (a link is left alone);
// a refusal is ignored.
void chmod_quiet(const stdfs::path& path, unsigned mode) noexcept;

// Fails with OsError naming `dir` when it is a symbolic link: a link in place
// of one of the home's own directories would send our files wherever it leads.
void refuse_linked_dir(const stdfs::path& dir);
// The same for one of the home's files: fails with OsError (code ELOOP)
// "Refusing to use the symbolic link '<path>' in place of a file of the home;
// replace it with a regular file" when `path` is a link, dangling or not.
void refuse_linked_file(const stdfs::path& path);

// lstat-based type checks that never follow a link.
bool is_symlink(const stdfs::path& path) noexcept;
bool is_real_dir(const stdfs::path& path) noexcept;   // a directory, not a link to one
bool is_real_file(const stdfs::path& path) noexcept;  // a regular file, not a link
bool exists_nofollow(const stdfs::path& path) noexcept;

// `path` made absolute, links and ".." resolved, a missing tail kept as
// written; none when that fails.
std::optional<stdfs::path> resolved(const stdfs::path& path);

// A temporary directory (mkdtemp under $TMPDIR, else /tmp, named `prefix` plus six
// random characters), removed with its contents by `remove_tree` on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kestrova-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const noexcept { return path_; }

 private:
  stdfs::path path_;
};

}  // namespace kestrova::fs
