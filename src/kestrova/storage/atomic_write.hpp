// Whole-file replacement of small state files, owner-only from the first byte.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrova::storage {

// The kit's `fs::atomic_write` with the replace that rides out a target another
// process holds open (`replace_with_retry`): writes `text` to a fresh temporary
// file `fs::temp_file_for(path)` beside `path` (created exclusively with
// `mode`), syncs it unless `sync` is false, puts it in place of `path`, then
// sets `mode` on `path` again. The directory must exist. On failure `path` is
// unchanged, no temporary file is left and the failing step's OsError is
// thrown. Takes no lock.
void atomic_private_write(const std::filesystem::path& path, std::string_view text,
                          unsigned mode = 0600, bool sync = true);

}  // namespace kestrova::storage
