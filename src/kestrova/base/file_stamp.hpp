// The one way this program tells that a file changed since it was read: a
// stamp of the file taken when it was read, compared with one taken now.
//
// A stamp holds the file's device and inode number, its size, its mtime and
// its ctime in nanoseconds, and, where a cache needs it, a content tag the
// cache supplies (an id it wrote at a known place of the file, such as a
// random first line, read back with the stamp).
//
// What a difference proves: the path holds another file, or the file was
// written, cut, renamed, linked, had its mode or owner changed or its times
// set since the first stamp. Every one of these moves the ctime, which no
// call of a user sets back: `cp -a`, `touch -d` and `tar x` restore an old
// mtime, never an old ctime.
//
// What equal stamps cannot prove:
// - A change within one tick of the file system's clock. Times come from a
//   coarse clock (a few milliseconds on a local disk, a second or more on
//   some file systems): a write that keeps the size, made in the tick of the
//   stamp's own times, leaves the stamp as it was. `settled` tells a stamp
//   that may hide such a change from one that cannot.
// - Anything measured with this process's clock. A network file system's
//   server can be ahead of or behind this machine, so "the mtime is two
//   seconds old" says nothing about its tick: compare with a time the file
//   system itself gave (`file_system_now`).
// - A restored copy with old times, or a removed file whose inode number the
//   file system gave back to a new one at the same path: both are told apart
//   by their ctime, except within the tick of the first case.
// - A network file system that caches attributes may show an old stamp for
//   a while (NFS's attribute cache).
// A cache that cannot afford these adds a content tag, or re-reads what a
// stamp taken within a tick stands for.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrova::fs {

// What a reader saw of a file (see the top of this header for what equal
// stamps prove). `tag` is empty unless the cache sets it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::string tag;

  bool operator==(const FileStamp&) const = default;
  // Whether `other` is a stamp of the same file (device and inode), changed
  // or not: what a guard against a replace by rename compares.
  bool same_file(const FileStamp& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
};

// The stamp of the file `st` describes, with `tag`.
FileStamp stamp_of(const struct stat& st, std::string tag = {});
// The stamp of the open file `fd`; fails with the OsError kind of the failure.
FileStamp stamp_fd(int fd);
// The stamp of what `path` names (links followed), none when nothing is
// there; fails with the OsError kind of any other failure.
std::optional<FileStamp> stamp_path(const std::filesystem::path& path);

// The file system's own clock, in nanoseconds: the ctime that the file system
// gives `probe` (a file of this program, created 0600 when missing) when its
// times are set to now. Only comparable with the times of files on the same
// file system, whose device the probe's is (put in `device` when given).
// Fails with the OsError kind of the failure.
std::int64_t file_system_now(const std::filesystem::path& probe, std::uint64_t* device = nullptr);

// Whether any change to the file after `stamp` was taken moves the stamp:
// its ctime lies before `now_ns`, a `file_system_now` of the same file system
// read before the stamp was taken. Every change sets the ctime to the file
// system's now, so the ctime alone decides; the mtime is whatever a writer
// set (an old one restored, or one in the future). A stamp that is not
// settled may hide a change made in its own tick, so what it stands for is
// read again the next time.
bool settled(const FileStamp& stamp, std::int64_t now_ns) noexcept;

}  // namespace kestrova::fs
