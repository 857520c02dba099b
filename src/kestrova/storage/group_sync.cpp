#include "kestrova/storage/group_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/kill_point.hpp"
#include "kestrova/config.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::storage {

namespace {

// Why a line may be taken as on disk without a sync of its own:
//  - every appender writes its line (O_APPEND) before it looks at the record,
//    and its line ends at the offset of its descriptor after that write;
//  - a syncer reads the file's size, then forces the file to disk, and only
//    once that has returned writes {file, size} into the record; every byte
//    below that size was written before the sync began, so it is on disk;
//  - the record is written only under its lock and only ever by a syncer that
//    has just synced, so whatever stands in it (also after a kill at any
//    step, which leaves the previous record) claims no byte that was not on
//    disk; a record read half written fails its checksum and counts as none;
//  - a line the record does not cover waits for a sync under way (the
//    record's lock is the turn of the one syncer at a time), as its own sync
//    would wait behind that one's writing of the file's last page, and is
//    then covered or syncs itself: so the many appenders of a moment cost a
//    sync or two, not one each. The wait is bounded (a few times what the
//    last sync took, see kMaxWait), so a syncer stopped or killed while it
//    holds the turn only makes the others sync themselves;
constexpr std::uint64_t kMagic = 0x3263'6e79'7376'6b6bULL;  // "kkvsync2"

struct Record {
  std::uint64_t magic = kMagic;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t birth_sec = 0;
  std::uint64_t birth_nsec = 0;
  std::uint64_t synced = 0;
  char tail[16] = {};            // the bytes just below `synced` (fewer at a file's start)
  std::uint64_t sync_nanos = 0;  // how long the sync that wrote the record took
  std::uint64_t check = 0;
};
static_assert(sizeof(Record) == 80);

using Clock = std::chrono::steady_clock;

// How long a line waits for a sync under way before it syncs itself: a few
// times what the last recorded sync took, within these bounds.
constexpr auto kMinWait = std::chrono::milliseconds(2);
constexpr auto kMaxWait = std::chrono::milliseconds(50);

Clock::duration wait_bound(std::uint64_t last_sync_nanos) {
  if (std::optional<double> s = kill_point::test_seconds("KESTROVA_TEST_SYNC_WAIT")) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*s));
  }
  const auto last = std::chrono::nanoseconds(std::min<std::uint64_t>(last_sync_nanos, 1u << 30));
  return std::clamp<Clock::duration>(4 * last + std::chrono::milliseconds(1), kMinWait, kMaxWait);
}

constexpr std::size_t kTail = sizeof(Record::tail);

// The bytes of the file open as `fd` just below `offset` into `out`.
bool read_tail(int fd, std::uint64_t offset, char (&out)[kTail]) {
  std::memset(out, 0, kTail);
  const std::size_t n = offset < kTail ? static_cast<std::size_t>(offset) : kTail;
  return n == 0 || ::pread(fd, out, n, static_cast<off_t>(offset - n)) == static_cast<ssize_t>(n);
}

std::uint64_t checksum(const Record& r) {
  // FNV-1a over every member before the checksum.
  unsigned char bytes[offsetof(Record, check)];
  std::memcpy(bytes, &r, sizeof bytes);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

struct Identity {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t birth_sec = 0;
  std::uint64_t birth_nsec = 0;
  std::uint64_t size = 0;
};

std::optional<Identity> identity_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & (STATX_INO | STATX_SIZE)) != (STATX_INO | STATX_SIZE)) {
    return std::nullopt;
  }
  Identity id;
  id.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  id.size = sx.stx_size;
  if (sx.stx_mask & STATX_BTIME) {
    id.birth_sec = sx.stx_btime.tv_sec;
    id.birth_nsec = sx.stx_btime.tv_nsec;
  }
  return id;
}

bool covers(const std::optional<Record>& r, int fd, const Identity& file, std::uint64_t end) {
  if (!(r && r->magic == kMagic && r->check == checksum(*r) && r->dev == file.dev &&
        r->ino == file.ino && r->birth_sec == file.birth_sec && r->birth_nsec == file.birth_nsec &&
        r->synced >= end && file.size >= r->synced)) {
    return false;
  }
  char tail[kTail];
  return read_tail(fd, r->synced, tail) && std::memcmp(tail, r->tail, kTail) == 0;
}

std::optional<Record> read_record(int fd) {
  Record r;
  if (::pread(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return std::nullopt;
  return r;
}

// The record of `log`, open for reading and writing; none where the lock
// folder cannot hold it (read-only, a link or something else in its place).
fs::Fd open_record(const std::filesystem::path& log) {
  try {
    const auto& s = config::settings();
    return fs::open_regular(s.lock_dir / (log.filename().string() + ".synced"),
                            O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  } catch (const OsError&) {
    return fs::Fd();
  }
}

void datasync_or_throw(int fd, const std::filesystem::path& path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) throw_os_error(errno, path.string());
  }
}

void close_or_throw(fs::Fd& fd, const std::filesystem::path& path) {
  if (::close(fd.release()) != 0 && errno != EINTR) throw_os_error(errno, path.string());
}

}  // namespace

SyncOutcome sync_appended(fs::Fd& fd, const std::filesystem::path& path) {
  if (!fd) return SyncOutcome::kNothing;
  const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
  std::optional<Identity> file = identity_of(fd.get());
  fs::Fd record;
  if (end >= 0 && file) record = open_record(path);
  if (!record) {
    fs::sync_and_close(fd, path);
    return SyncOutcome::kSynced;
  }
  const auto line_end = static_cast<std::uint64_t>(end);
  std::optional<Record> seen = read_record(record.get());
  if (covers(seen, fd.get(), *file, line_end)) {
    close_or_throw(fd, path);
    return SyncOutcome::kCovered;
  }
  // The turn to sync: while another holds it, its sync may cover this line,
  // and a sync of this line's own would only wait behind it.
  bool turn = try_lock_descriptor(record.get());
  const Clock::time_point give_up =
      Clock::now() + wait_bound(seen && seen->magic == kMagic ? seen->sync_nanos : 0);
  for (auto pause = std::chrono::microseconds(50); !turn && Clock::now() < give_up;
       pause = std::min(pause * 2, std::chrono::microseconds(1000))) {
    std::this_thread::sleep_for(pause);
    if (std::optional<Identity> now = identity_of(fd.get())) file = now;
    if (covers(read_record(record.get()), fd.get(), *file, line_end)) {
      close_or_throw(fd, path);
      return SyncOutcome::kCovered;
    }
    turn = try_lock_descriptor(record.get());
  }
  // A sync that ended just before the turn came may have covered the line.
  if (turn) {
    if (std::optional<Identity> now = identity_of(fd.get())) file = now;
    if (covers(read_record(record.get()), fd.get(), *file, line_end)) {
      close_or_throw(fd, path);
      return SyncOutcome::kCovered;
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path.string());
  kill_point::reached("group-sync.sized");
  const Clock::time_point began = Clock::now();
  datasync_or_throw(fd.get(), path);
  const auto took = Clock::now() - began;
  kill_point::reached("group-sync.synced");
  // Recorded by the holder of the turn (or, past the wait, when it is free at
  // once), and only as a step forward: a record of this file that claims
  // more stays.
  if (turn || try_lock_descriptor(record.get())) {
    Record r;
    r.dev = file->dev;
    r.ino = file->ino;
    r.birth_sec = file->birth_sec;
    r.birth_nsec = file->birth_nsec;
    r.synced = static_cast<std::uint64_t>(st.st_size);
    r.sync_nanos = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    if (std::optional<Identity> now = identity_of(fd.get())) file = now;
    const std::optional<Record> old = read_record(record.get());
    if (!covers(old, fd.get(), *file, r.synced) && read_tail(fd.get(), r.synced, r.tail)) {
      r.check = checksum(r);
      [[maybe_unused]] ssize_t n = ::pwrite(record.get(), &r, sizeof r, 0);
    }
  }
  close_or_throw(fd, path);
  return SyncOutcome::kSynced;
}

}  // namespace kestrova::storage
