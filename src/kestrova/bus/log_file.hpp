// Read access to the event log by byte offset: lines from a position, the last
// numbered line, the place of a cursor, and a search for raw bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/file_stamp.hpp"
#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::bus::detail {

// The longest line a read of the log takes as an event: sixty-four times the
// largest payload the bus logs, so the events of earlier builds, which had no
// bound, are still read. A longer line (a torn write, a writer that died, a
// tail grown by `truncate`) is skipped as its bytes pass, never held, as an
// unreadable line is.
inline constexpr std::uint64_t kMaxLineBytes = std::uint64_t{16} << 20;

// A line's value when it is a readable record: UTF-8, after trimming a JSON
// object. Blank, torn, undecodable and non-object lines give none.
std::optional<json::Json> parse_record(std::string_view line);

// The `seq` of a readable record (missing counts as 0), none when unreadable.
std::optional<std::int64_t> record_seq(const json::Json& record);

// Creates the directory that holds `file_path`, with any missing ancestor
// (default modes); an existing one is fine.
void ensure_parent_dir(const std::filesystem::path& file_path);

// An open log with its size fixed at opening: a writer appending meanwhile is
// not seen, and a line it is still writing is at most a torn last line.
class LogFile {
 public:
  // None when the log does not exist; any other open error is thrown, and
  // anything but a regular file (a FIFO is never waited on) fails as
  // `fs::UnusableFile`.
  static std::optional<LogFile> open(const std::filesystem::path& path);

  // The file open as `fd`, through a descriptor of its own (`fd` stays the
  // caller's), with its size now. Any error is thrown.
  static LogFile over(int fd, const std::filesystem::path& path);

  std::uint64_t size() const noexcept { return size_; }
  // The stamp of the open file, taken when it was opened.
  const fs::FileStamp& stamp() const noexcept { return stamp_; }
  // Reads [offset, offset + length) clipped to the size; a read error gives
  // what was read.
  std::string read_range(std::uint64_t offset, std::uint64_t length) const;

  // Calls `visit(line, start)` for each line (without its line feed) from the
  // line start `from` to `to` (the end when past it), until `visit` returns
  // false; lines past kMaxLineBytes are left out. Time is linear in the bytes
  // read and memory bounded by the bound. A read error ends the walk quietly.
  void for_each_line(std::uint64_t from,
                     const std::function<bool(std::string_view, std::uint64_t)>& visit,
                     std::uint64_t to = UINT64_MAX) const;

  // The highest `seq` (at least 1) of the last readable numbered line; 0 when
  // there is none. Reads backwards from the end, so it costs one block while
  // numbers rise through the file.
  std::int64_t last_seq() const;

  // A line start before which every line has `seq` at most `since_seq`, as
  // close as cheaply possible to the first line above it (binary search; the
  // numbers rise strictly in file order).
  std::uint64_t start_after(std::int64_t since_seq) const;

  // Calls `visit(line)` for every line containing `needle`, in file order,
  // until it returns false.
  void for_each_line_containing(std::string_view needle,
                                const std::function<bool(std::string_view)>& visit) const;

  // Calls `visit(line, start)` for every line from the line start `from` on
  // that contains at least one of `needles` (none empty), in file order, until
  // it returns false, reading no further than `to`. Lines without any of them
  // and lines past kMaxLineBytes are never handed out.
  void for_each_line_containing_any(
      std::uint64_t from, const std::vector<std::string>& needles,
      const std::function<bool(std::string_view, std::uint64_t)>& visit,
      std::uint64_t to = UINT64_MAX) const;

  // The line that starts at `start`, without its line feed.
  std::string line_at(std::uint64_t start) const;

  // Where the last whole line ends, at or after the line start `from`
  // (`from` when none ends after it): a line still being appended counts once
  // it is whole.
  std::uint64_t whole_end(std::uint64_t from) const;

 private:
  LogFile(fs::Fd fd, fs::FileStamp stamp)
      : fd_(std::move(fd)), size_(stamp.size), stamp_(std::move(stamp)) {}
  // The start of the first line that begins at or after `pos`, `limit` when
  // none begins before it.
  std::uint64_t line_start_at_or_after(std::uint64_t pos, std::uint64_t limit) const;
  // The first readable numbered line starting in [from, limit): seq and start.
  std::optional<std::pair<std::int64_t, std::uint64_t>> first_numbered(std::uint64_t from,
                                                                       std::uint64_t limit) const;

  fs::Fd fd_;
  std::uint64_t size_ = 0;
  fs::FileStamp stamp_;
};

}  // namespace kestrova::bus::detail
