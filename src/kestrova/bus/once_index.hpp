// The once-id index beside the event log: where each event id that a caller
// may publish once first appears, so publish-once reads a few lines, not the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/bus/log_file.hpp"

namespace kestrova::bus::detail {

// Whether the index keeps the lines of event id `id`: every id except the
// empty one and the random 32-hex form events get by default (publish-once of
// such an id reads the log itself).
bool indexed_id(std::string_view id);

// The last bytes of `log` before `end` (at most 32), in hex: an index that
// keeps them sees a log replaced or rewritten under the same file.
std::string log_tail_hex(const LogFile& log, std::uint64_t end);

// How far an index beside the log has read it. The indexes are text: entry
// lines "<number> <rest>", and after each batch a coverage line "@<log
// identity> <bytes of the log read> <the last bytes read, in hex>". Entries
// after the last whole coverage line (a torn append) are ignored and found
// again in the log.
struct Coverage {
  std::string identity;
  std::uint64_t covered = 0;
  std::string tail;
  bool valid = false;

  // Whether `log` is the file this index read, unchanged up to `covered`.
  bool current_for(const LogFile& log) const;
};

// Reads the index at `index_path` (missing or unreadable: an invalid
// coverage). Each entry line goes to `entry` as its head and rest; each whole
// coverage line calls `batch_ended`, so the caller keeps the entries read
// before it.
Coverage read_index(const std::filesystem::path& index_path,
                    const std::function<void(std::string_view head, std::string_view rest)>& entry,
                    const std::function<void()>& batch_ended);
// The same, over an index's text already read.
Coverage read_index_text(
    std::string_view text,
    const std::function<void(std::string_view head, std::string_view rest)>& entry,
    const std::function<void()>& batch_ended);

// The coverage line that ends a batch of entries read up to `end` of `log`.
std::string coverage_line(const LogFile& log, std::uint64_t end);

// Writes what a reader added to the index: the whole index after a rebuild,
// else an append. The index only saves reading: when it cannot be written,
// the caller's answer stands and the next reader reads the same lines again.
void save_index(const std::filesystem::path& index_path, const std::string& added, bool rebuilt);

// The starts of the lines of `log` whose event id may be `event_id` (in its
// text form), in file order; every such readable line is among them. The
// index at `index_path` is first brought up to date with the log: lines
// appended since its last use are read, and it is rebuilt when missing,
// unreadable, made for another log file or ahead of the log. Call with the
// events lock held.
std::vector<std::uint64_t> once_id_lines(const std::filesystem::path& index_path,
                                         const LogFile& log, const std::string& event_id);

}  // namespace kestrova::bus::detail
