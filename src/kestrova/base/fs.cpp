#include "kestrova/base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::fs {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() {
  reset();
}

void Fd::reset(int fd) noexcept {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

[[noreturn]] void throw_not_regular(int code, const std::filesystem::path& path) {
  const std::string what = code == EISDIR ? std::strerror(EISDIR) : "Not a regular file";
  throw UnusableFile(
      "[Errno " + std::to_string(code) + "] " + what + ": " + text::repr(path.string()), code);
}

Fd open_or_throw(const stdfs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, path.string());
  return Fd(fd);
}

std::string read_all(int fd, const stdfs::path& path) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void fsync_or_throw(int fd, const stdfs::path& path = {}) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_os_error(errno, path.string());
  }
}

void close_or_throw(Fd& fd, const stdfs::path& path = {}) {
  // A failed close can be where a delayed write error shows up; report it.
  if (::close(fd.release()) != 0 && errno != EINTR) throw_os_error(errno, path.string());
}

// Writes all of `data` to `fd`, a failure naming `path`: a full disk is
// something the user acts on where the file is.
void write_all_to(int fd, std::string_view data, const stdfs::path& path) {
  if (path.empty()) return write_all(fd, data);
  try {
    write_all(fd, data);
  } catch (const OsError& e) {
    throw_os_error(e.code(), path.string());
  }
}

// Removes the temporary file of a write that did not finish, whatever the
// outcome of the write was; a missing file is fine.
class TempFileGuard {
 public:
  explicit TempFileGuard(stdfs::path path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (armed_) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void disarm() noexcept { armed_ = false; }

 private:
  stdfs::path path_;
  bool armed_ = true;
};

void remove_tree_at(int dirfd, const char* name) noexcept {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  // A directory without read or search permission is opened up first; the
  // O_NOFOLLOW open means a directory swapped for a link is never entered.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(dirfd, name, 0700, 0);
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
    } else {
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
          continue;
        }
        names.emplace_back(entry->d_name);
      }
      for (const auto& child : names) remove_tree_at(::dirfd(dir), child.c_str());
      ::closedir(dir);
    }
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

Fd open_regular(const std::filesystem::path& path, int flags, unsigned mode) {
  return open_regular_at(AT_FDCWD, path.c_str(), flags, path, mode);
}

Fd open_regular_at(int dir, const char* name, int flags, const std::filesystem::path& shown,
                   unsigned mode) {
  int raw;
  do {
    // O_NONBLOCK: the open of a FIFO waits for its other end, for ever when
    // nobody comes; with it, the open returns (or fails with ENXIO) at once.
    raw = ::openat(dir, name, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    if (err == ENXIO || err == EISDIR) throw_not_regular(err == EISDIR ? EISDIR : EINVAL, shown);
    if (err == ELOOP && (flags & O_NOFOLLOW) != 0) {
      throw OsError("Refusing to follow the symbolic link " + text::repr(shown.string()), err);
    }
    throw_os_error(err, shown.string());
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, shown.string());
  if (!S_ISREG(st.st_mode)) throw_not_regular(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, shown);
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

std::uint64_t data_at_or_after(int fd, std::uint64_t pos, std::uint64_t end) noexcept {
  if (pos >= end) return end;
  const off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? end : pos;
  return std::min(end, static_cast<std::uint64_t>(data));
}

std::optional<Fd> open_regular_if_exists(const std::filesystem::path& path, int flags) {
  try {
    return open_regular(path, flags);
  } catch (const FileNotFound&) {
    return std::nullopt;
  }
}

std::string read_file(const stdfs::path& path) {
  Fd fd = open_regular(path, O_RDONLY);
  return read_all(fd.get(), path);
}

std::optional<std::string> read_file_if_exists(const stdfs::path& path) {
  try {
    return read_file(path);
  } catch (const FileNotFound&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_file_with_stat(const stdfs::path& path, struct stat& st) {
  Fd fd;
  try {
    fd = open_regular(path, O_RDONLY);
  } catch (const FileNotFound&) {
    return std::nullopt;
  }
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path.string());
  return read_all(fd.get(), path);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void rename_over(const stdfs::path& src, const stdfs::path& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return;
  throw_os_error(errno, src.string(), dst.string());
}

PendingWrite::PendingWrite(const stdfs::path& path, std::string_view data, unsigned mode, bool sync)
    : path_(path), temp_(temp_file_for(path)), mode_(mode) {
  // O_EXCL: an existing file of that name is never reused, and the content is
  // owner-only from the first byte.
  Fd fd;
  try {
    fd = open_or_throw(temp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
  } catch (const OsError& e) {
    // The folder is what a user can act on, not a name made up for the write.
    if (e.code() == EROFS) throw_os_error(EROFS, path.parent_path().string());
    throw;
  }
  TempFileGuard guard(temp_);
  ::fchmod(fd.get(), static_cast<mode_t>(mode));  // the umask may have narrowed it
  // Failures name the target: the temporary file is gone by the time anyone reads them.
  write_all_to(fd.get(), data, path);
  if (sync) fsync_or_throw(fd.get(), path);
  close_or_throw(fd, path);
  guard.disarm();
}

PendingWrite::~PendingWrite() {
  if (pending_) ::unlink(temp_.c_str());
}

void PendingWrite::put_in_place(
    const std::function<void(const stdfs::path&, const stdfs::path&)>& rename) {
  if (!pending_) return;
  if (rename) {
    rename(temp_, path_);
  } else {
    rename_over(temp_, path_);
  }
  pending_ = false;
  chmod_quiet(path_, mode_);
}

void atomic_write(const stdfs::path& path, std::string_view data,
                  const std::function<void(const stdfs::path&, const stdfs::path&)>& rename,
                  unsigned mode, bool sync) {
  PendingWrite pending(path, data, mode, sync);
  pending.put_in_place(rename);
  remove_stale_temp_files_of(path);
}

Fd open_nofollow(const stdfs::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Fd(fd);
  int err = errno;
  if (err == ELOOP) {
    throw OsError("Refusing to follow the symbolic link " + text::repr(path.string()), err);
  }
  throw_os_error(err, path.string());
}

std::size_t truncate_to_last_line(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return 0;
    throw_os_error(errno, path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path.string());
  const off_t size = st.st_size;
  // Read backwards a block at a time: the torn part is at most one line long.
  off_t keep = 0;
  char block[4096];
  for (off_t end = size; end > 0 && keep == 0;) {
    const off_t start = end > static_cast<off_t>(sizeof block) ? end - sizeof block : 0;
    const ssize_t got = ::pread(fd.get(), block, static_cast<std::size_t>(end - start), start);
    if (got < 0) throw_os_error(errno, path.string());
    for (ssize_t i = got; i > 0; --i) {
      if (block[i - 1] == '\n') {
        keep = start + i;
        break;
      }
    }
    end = start;
  }
  if (keep == size) return 0;
  if (::ftruncate(fd.get(), keep) != 0) throw_os_error(errno, path.string());
  fsync_or_throw(fd.get(), path);
  close_or_throw(fd, path);
  return static_cast<std::size_t>(size - keep);
}

void append_synced(const stdfs::path& path, std::string_view data, bool repair_torn_line) {
  Fd fd = append_unsynced(path, data, repair_torn_line);
  sync_and_close(fd, path);
}

void sync_and_close(Fd& fd, const stdfs::path& path) {
  if (!fd) return;
  fsync_or_throw(fd.get(), path);
  close_or_throw(fd, path);
}

Fd open_for_append(const stdfs::path& path, bool repair_torn_line) {
  // Reading the last byte back needs a descriptor open for reading too. A
  // planted link must not send our records, or our mode change, elsewhere,
  // and a FIFO must not hold the open (or take the lines).
  Fd fd = open_regular(
      path, (repair_torn_line ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  // Changed only when it differs: a mode change, even to the same mode, is a
  // journalled change of the file, and callers append under busy locks.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || (st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
  return fd;
}

void append_to(int fd, std::string_view data, bool repair_torn_line, const stdfs::path& path) {
  std::string buffer;
  if (repair_torn_line) {
    // The check uses the descriptor we append through, so it sees the same file.
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
      buffer.reserve(data.size() + 1);
      buffer.push_back('\n');
      buffer.append(data);
      data = buffer;
    }
  }
  write_all_to(fd, data, path);
}

Fd append_unsynced(const stdfs::path& path, std::string_view data, bool repair_torn_line) {
  Fd fd = open_for_append(path, repair_torn_line);
  append_to(fd.get(), data, repair_torn_line, path);
  return fd;
}

stdfs::path temp_file_for(const stdfs::path& target) {
  std::string name = "." + target.filename().string() + "." + std::string(kTempMark) +
                     std::to_string(::getpid()) + "-" + ids::uuid4_hex() + ".tmp";
  return target.parent_path() / name;
}

namespace {

// The writer's process id in "<pid>-<32 lowercase hex>", none for anything else.
std::optional<long long> pid_and_hex(std::string_view tail) noexcept {
  const std::size_t dash = tail.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  const std::string_view digits = tail.substr(0, dash), hex = tail.substr(dash + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  long long pid = 0;
  for (char c : digits) pid = pid * 10 + (c - '0');
  return pid;
}

}  // namespace

TempName parse_temp_name(std::string_view file_name, std::string_view target_name) noexcept {
  // "." + target + "." + tail + ".tmp": the target's own name first, so a
  // temporary of another file in the folder never matches.
  if (target_name.empty() || file_name.size() < target_name.size() + 6) return {};
  if (file_name.front() != '.' || !file_name.ends_with(".tmp")) return {};
  std::string_view rest = file_name.substr(1);
  if (!rest.starts_with(target_name) || rest.size() <= target_name.size() ||
      rest[target_name.size()] != '.') {
    return {};
  }
  rest.remove_prefix(target_name.size() + 1);
  rest.remove_suffix(4);
  TempForm form = TempForm::kUnmarked;
  if (rest.starts_with(kTempMark)) {
    form = TempForm::kMarked;
    rest.remove_prefix(kTempMark.size());
  }
  const std::optional<long long> pid = pid_and_hex(rest);
  if (!pid) return {};
  return TempName{form, *pid};
}

bool is_temp_file_of(std::string_view file_name, std::string_view target_name) noexcept {
  return parse_temp_name(file_name, target_name).form == TempForm::kMarked;
}

namespace {

// How old a temporary file of a writer that seems gone must be before it
// is removed.
constexpr double kDeadWriterFloorSeconds = 10;

// Whether no process `pid` exists: a writer killed half-way. Another user's
// live process answers EPERM, and this process is alive.
bool writer_gone(long long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::atomic<SweepScope>& sweep_scope() {
  static std::atomic<SweepScope> scope{nullptr};
  return scope;
}

}  // namespace

void set_sweep_scope(SweepScope scope) noexcept {
  sweep_scope().store(scope);
}

void remove_stale_temp_files_of(const stdfs::path& target, double max_age_seconds) noexcept {
  // Outside the homes a folder is the user's (a host's settings folder, a
  // project): a file there that looks like a leftover may be anyone's, so only
  // a write's own temporary file, which the write itself removes, ever goes.
  const SweepScope in_scope = sweep_scope().load();
  const stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  if (in_scope == nullptr || !in_scope(dir)) return;
  const std::string target_name = target.filename().string();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    const TempName temp = parse_temp_name(name, target_name);
    if (temp.form == TempForm::kNone) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec);
    // A writer whose process this one cannot see (another pid namespace,
    // another machine sharing the folder) looks gone: a file of the last few
    // seconds may still be on its way to its rename.
    const bool writer_dead = age >= kDeadWriterFloorSeconds && writer_gone(temp.writer_pid);
    if (age > max_age_seconds || writer_dead) stale.emplace_back(name);
  }
  for (const std::string& name : stale) ::unlinkat(::dirfd(d), name.c_str(), 0);
  ::closedir(d);
}

void make_private_dirs(const stdfs::path& path) {
  stdfs::path current;
  for (const auto& part : path) {
    current /= part;
    if (part.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      chmod_quiet(current, 0700);  // exactly 0700, whatever the umask
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A file on the way is named by the level below it, "Not a directory",
    // the true cause; only `path` itself standing as a file is "File exists".
    if (err == EEXIST && current != path) continue;
    throw_os_error(err, current.string());
  }
}

void remove_tree(const stdfs::path& path) noexcept {
  remove_tree_at(AT_FDCWD, path.c_str());
}

void chmod_quiet(const stdfs::path& path, unsigned mode) noexcept {
  // With AT_SYMLINK_NOFOLLOW a link itself is refused (EOPNOTSUPP), so its
  // target, which may lie outside the home, keeps its mode.
  ::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
}

namespace {
bool lstat_mode(const stdfs::path& path, mode_t& mode) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  mode = st.st_mode;
  return true;
}
}  // namespace

void refuse_linked_dir(const stdfs::path& dir) {
  if (kestrova::fs::is_symlink(dir)) {
    throw OsError("Refusing to use the symbolic link " + text::repr(dir.string()) +
                      " in place of a directory of the home; replace it with a real directory",
                  ELOOP);
  }
}

void refuse_linked_file(const stdfs::path& path) {
  if (kestrova::fs::is_symlink(path)) {
    throw OsError("Refusing to use the symbolic link " + text::repr(path.string()) +
                      " in place of a file of the home; replace it with a regular file",
                  ELOOP);
  }
}

bool is_symlink(const stdfs::path& path) noexcept {
  mode_t m = 0;
  return lstat_mode(path, m) && S_ISLNK(m);
}

bool is_real_dir(const stdfs::path& path) noexcept {
  mode_t m = 0;
  return lstat_mode(path, m) && S_ISDIR(m);
}

bool is_real_file(const stdfs::path& path) noexcept {
  mode_t m = 0;
  return lstat_mode(path, m) && S_ISREG(m);
}

bool exists_nofollow(const stdfs::path& path) noexcept {
  mode_t m = 0;
  return lstat_mode(path, m);
}

std::optional<stdfs::path> resolved(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  return out;
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  stdfs::path dir = (base != nullptr && *base != '\0') ? stdfs::path(base) : stdfs::path("/tmp");
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  remove_tree(path_);
}

}  // namespace kestrova::fs
