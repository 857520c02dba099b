// Forcing appended lines to disk once for many appenders of one log.
#pragma once

#include <filesystem>

#include "kestrova/base/fs.hpp"

namespace kestrova::storage {

// What `sync_appended` did for the caller's line.
enum class SyncOutcome {
  kNothing,  // no file was open: nothing was appended
  kCovered,  // a sync of another appender that began after the line was written covered it
  kSynced,   // this call forced the file to disk
};

// Forces to stable storage what the caller appended to the log `path` through
// `fd` (opened for appending, the caller's line its last write), then closes
// `fd`. When many processes append to one log at once, a sync serves every
// line written before it began: the record `<lock folder>/<log name>.synced`
// says which file (device, inode, birth time and last bytes) was forced to
// disk up to which offset, and a line that ends at or before that offset is
// on disk already. Any other line waits, for a short while bounded by how
// long the last sync took, for the sync another appender has under way (one
// at a time holds the record's lock for its sync) and is covered by it, or is
// forced to disk by this call, which then records the size the file had
// before its sync began. A line is thus never taken as
// written before a sync that began after it was written has ended, and a
// syncer killed at any step leaves a record that claims only what was on
// disk. Where the record cannot be used (a read-only lock folder, say) the
// file is simply forced to disk. A failed sync or close is thrown as its
// OsError naming `path`.
SyncOutcome sync_appended(fs::Fd& fd, const std::filesystem::path& path);

}  // namespace kestrova::storage
