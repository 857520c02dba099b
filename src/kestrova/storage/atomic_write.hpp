// Whole-file replacement of small state files, owner-only from the first byte.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrova::storage {

// Writes `text` to a fresh temporary file `.<name>.<pid>-<32 hex>.tmp` beside
// `path` (created exclusively with `mode`), syncs it and puts it in place of
// `path` through `replace_with_retry`; then sets `mode` on `path` again. The
// directory must exist. On failure `path` is unchanged, no temporary file is
// left and the failing step's OsError is thrown. Takes no lock.
void atomic_private_write(const std::filesystem::path& path, std::string_view text,
                          unsigned mode = 0600);

}  // namespace kestrova::storage
