// The text form shared by the indexes kept beside the event log, and what ties
// an index to the log it was read from.
//
// An index is a header line, then batches: entry lines "<number> <rest>", each
// batch ended by a coverage line "@<bytes of the log read> <first tag>
// <covered tag> <chain>".
//
// What an index trusts: the log changes only by appends. The log's first KiB
// and the KiB that ends where the index stopped reading (a line end), each
// hashed into a tag, stand for the part of the log already read: the lines
// there, with their ids, numbers and times. What invalidates it: other bytes
// in either place, no line end there, or a log shorter than that place. A log
// rotated by copy and truncate, replaced, or removed and grown again (even in
// a file that got the old inode number back) starts with other lines, since
// every event's id, number and time differ. What it cannot see: a log
// rewritten by hand between those two places, keeping both (an entry that
// then points at a line that is no outcome is skipped, and the index is
// rebuilt).
//
// What the index file trusts of itself: nothing that the chain does not
// prove. The chain of a coverage line digests the chain before it and every
// byte of its batch, so a damaged byte, a torn append or a file in another
// form ends what is read there; a file that is not a regular file, or larger
// than any index of the log can be, is not read at all. Either way the index
// is rebuilt by the next reader that holds its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/kept_file.hpp"
#include "kestrova/bus/log_file.hpp"

namespace kestrova::bus::detail {

// Where an index stopped reading the log, and what the log held there.
struct Coverage {
  std::uint64_t covered = 0;
  std::string first_tag;    // the log's first KiB ("-" when nothing was read)
  std::string covered_tag;  // the KiB that ends at `covered` ("-" likewise)
  std::string chain;
  bool valid = false;

  // Whether `log` still holds, at the same places, the bytes this coverage
  // was made of (reads at most a KiB at the start and a KiB before `covered`).
  bool current_for(const LogFile& log) const;
};

// What a read of an index's text found.
struct IndexRead {
  Coverage coverage;            // the last verified coverage line; invalid when none
  std::size_t size = 0;         // bytes of the text
  std::size_t entry_bytes = 0;  // bytes of the entry lines before `coverage`
  bool tidy = false;            // the text ends with `coverage`: a batch may follow it
};

// Reads `text`, an index whose first line must be `header`. Each entry line
// goes to `entry` as its head and rest; each verified coverage line calls
// `batch_ended`, so the caller keeps only the entries read before one. The
// read stops at the first coverage line that breaks the chain.
IndexRead read_index_text(
    std::string_view text, std::string_view header,
    const std::function<void(std::string_view head, std::string_view rest)>& entry,
    const std::function<void()>& batch_ended);

// The index at `path` as its file holds it now; none when it is missing or
// cannot be used (not a regular file, larger than any index of `log` can
// be, unreadable).
std::optional<fs::KeptFile> read_index_file(const std::filesystem::path& path, const LogFile& log);

// The text of a batch of `entries` (whole entry lines) read up to `end` of
// `log` (a line end), following `prior`, the coverage the file ends with. An
// invalid `prior` starts a new file: the text begins with `header`.
std::string batch_text(std::string_view header, const Coverage& prior, std::string_view entries,
                       const LogFile& log, std::uint64_t end);

// Whether the index of `read`, with a batch of `added_entry_bytes` more
// entries, is to be written whole instead of appended to: it does not end
// with a verified coverage line, or its coverage lines hold more bytes than
// its entries (each read that finds new bytes adds one).
bool rewrite_due(const IndexRead& read, std::size_t added_entry_bytes);

// Writes `text`, the whole index (replacing the file) or a batch appended.
// The index only saves reading: when it cannot be written, the caller's
// answer stands and the next reader reads the same lines again.
void save_index(const std::filesystem::path& path, const std::string& text, bool whole);

}  // namespace kestrova::bus::detail
