// Append-only JSON Lines files and the timestamp text of their records.
#pragma once

#include <filesystem>
#include <string>

#include "kestrova/base/fs.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::storage {

// The current UTC time as "2025-03-04T05:06:07.089012+00:00" (no fraction at a
// whole second).
std::string utc_now();

// The one-line JSON Lines form of `record` (", " and ": ", non-ASCII kept),
// without the line feed.
std::string jsonl_line(const json::Json& record);

// Runs `ensure_dirs`, then appends `record` as one line to `path` (created
// 0600, an existing file brought back to 0600) and syncs it. A last line left
// without its line feed by a crash gets one first, so it cannot swallow this
// record. A record that cannot be written fails before the file is touched.
void append_jsonl(const std::filesystem::path& path, const json::Json& record);
// `append_jsonl` without the sync: returns the open file, for the caller to
// force to disk with `fs::sync_and_close` when it suits.
fs::Fd append_jsonl_unsynced(const std::filesystem::path& path, const json::Json& record);

}  // namespace kestrova::storage
