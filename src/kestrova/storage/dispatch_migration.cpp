// The one-time fill of the dispatch home from the dispatcher's former place.
#include "kestrova/storage/dispatch_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/config.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::storage {

namespace {

constexpr std::string_view kMarkerText = "legacy dispatch migration complete\n";

// Threads of this process wait here before the named lock is even tried.
std::mutex& migration_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Copies one file by content, keeping its permission bits and times. The
// destination is created exclusively, so nothing is overwritten and no link
// standing at `dest` is written through.
void copy_file_content(const stdfs::path& src, const stdfs::path& dest) {
  // A FIFO among the legacy files fails here instead of holding the copy.
  fs::Fd in = fs::open_regular(src, O_RDONLY);
  struct stat st;
  if (fstat(in.get(), &st) != 0) throw_os_error(errno, src.string());
  fs::Fd out(open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw_os_error(errno, dest.string());
  try {
    char buf[65536];
    for (;;) {
      ssize_t n = read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error(errno, src.string());
      if (n == 0) break;
      fs::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)));
    }
  } catch (const OsError&) {
    // A copy cut short (a full disk, a read error) must not stay: the next
    // walk would take the stub for the user's own file and never copy it.
    out.reset();
    (void)unlink(dest.c_str());
    throw;
  }
  (void)fchmod(out.get(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)futimens(out.get(), times);
}

void make_parents(const stdfs::path& dest) {
  std::error_code ec;
  stdfs::create_directories(dest.parent_path(), ec);
  if (ec) throw_os_error(ec.value(), dest.parent_path().string());
}

void make_dir_exist_ok(const stdfs::path& dest) {
  std::error_code ec;
  stdfs::create_directories(dest, ec);
  if (ec) throw_os_error(ec.value(), dest.string());
  struct stat st;
  if (stat(dest.c_str(), &st) != 0) throw_os_error(errno, dest.string());
  if (!S_ISDIR(st.st_mode)) throw_os_error(EEXIST, dest.string());
}

}  // namespace

void copy_missing(const stdfs::path& src, const stdfs::path& dest) {
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    // A link is copied by the content of the file it names; a link to a
    // directory, or one that leads nowhere, has no content to copy.
    if (stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  }
  if (S_ISREG(st.st_mode)) {
    if (fs::exists_nofollow(dest)) return;  // what the dispatch home holds wins
    make_parents(dest);
    copy_file_content(src, dest);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;  // devices, sockets and the like
  if (fs::is_symlink(dest)) return;  // never copy through a link into elsewhere
  make_dir_exist_ok(dest);
  fs::chmod_quiet(dest, 0700);
  std::error_code ec;
  stdfs::directory_iterator it(src, ec);
  if (ec) throw_os_error(ec.value(), src.string());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    copy_missing(it->path(), dest / it->path().filename());
  }
  if (ec) throw_os_error(ec.value(), src.string());
}

bool migrate_legacy_dispatch_home(const stdfs::path& target,
                                  const std::optional<stdfs::path>& legacy) {
  stdfs::path source = legacy ? *legacy : config::legacy_dispatch_home();
  auto real_source = fs::resolved(source);
  auto real_target = fs::resolved(target);
  if (!real_source || !real_target || *real_source == *real_target) return false;
  stdfs::path marker = target / kLegacyMigrationMarker;
  // Nothing to move (no legacy folder) or moved already: no lock is taken,
  // so a command that only reads (a dry run, doctor) creates nothing.
  struct stat before;
  if (stat(source.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return false;
  if (fs::exists_nofollow(marker)) return false;

  std::lock_guard<std::mutex> guard(migration_mutex());
  FileLock lock = file_lock(kLegacyMigrationLock);
  if (fs::exists_nofollow(marker)) return false;
  struct stat st;
  // The legacy place itself may be a link to the real directory.
  if (stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  copy_missing(*real_source, target);
  atomic_private_write(marker, kMarkerText);
  return true;
}

}  // namespace kestrova::storage
