// The local compiled-truth cache: read as a map of entities, replaced whole by a
// staged copy with a backup and rollback.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::storage {

inline constexpr std::string_view kTruthLock = "truth";

// Holds the lock "truth" (default time-out) until the result is released.
FileLock locked_truth();

// True when `entity` is 1 to 128 characters, the first an ASCII letter or
// digit, the rest ASCII letters, digits, "_", "." or "-".
bool is_valid_entity_name(std::string_view entity) noexcept;

// Entity name to file text for every `*.md` file of `compiled-truth`, in
// ascending order of the file names (line ends read as "\n"): the one set of
// files a reader under the lock "truth" reads, never a mixture of two
// publishes. The lock is taken only when a publish moved the folder during a
// first read made without it. Unreadable entries are skipped; a file that is
// not UTF-8 fails the whole read with DecodeError.
json::Json read_compiled_truth();

// Fails with InvalidArgument at the first `*.md` entry of `staging_dir` (in
// listing order) whose entity name breaks the rule or whose bytes are not UTF-8.
void validate_staging_manifest(const std::filesystem::path& staging_dir);

// The rename used for the two moves of a publish and its rollback (tests make
// it fail); it throws the OsError kind of the failure.
using RenameFn = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;

// Replaces `compiled-truth` with copies (mode 0600) of the `*.md` files of
// `staging_dir`, which is only read. Refuses invalid names, non-UTF-8 files and
// a staging directory without entity files before taking the lock. The previous
// directory is kept as a backup until the new one is in place and put back when
// the swap fails (OsError "Failed to swap compiled-truth directory: ..." or, if
// the rollback fails too, "compiled-truth publish failed AND rollback failed; ...").
void publish_compiled_truth(const std::filesystem::path& staging_dir);
void publish_compiled_truth(const std::filesystem::path& staging_dir, const RenameFn& rename);

}  // namespace kestrova::storage
