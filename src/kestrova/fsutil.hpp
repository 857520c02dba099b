// Whole-file replacement that rides out transient permission-denied refusals,
// and the bounded whole-file read of the homes' state files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrova::fsutil {

namespace stdfs = std::filesystem;

inline constexpr int kReplaceAttempts = 10;
inline constexpr double kReplaceFirstDelay = 0.05;  // seconds
inline constexpr double kReplaceMaxDelay = 0.5;     // seconds

// The two operations `replace_with_retry` is built on, replaceable in tests.
struct ReplaceOps {
  // Renames `src` over `dst`; fails with the OsError kind of the failure.
  std::function<void(const stdfs::path& src, const stdfs::path& dst)> rename;
  // Blocks the calling thread for `seconds`.
  std::function<void(double seconds)> sleep;
};

// The real rename(2) and a plain sleep.
ReplaceOps default_replace_ops();

// Renames `src` over `dst` (replacing it in one step). A permission-denied
// refusal is retried up to 10 attempts in all, pausing 0.05 s doubling to at
// most 0.5 s; the tenth refusal is thrown unchanged. Any other error is thrown
// at once.
void replace_with_retry(const stdfs::path& src, const stdfs::path& dst);
void replace_with_retry(const stdfs::path& src, const stdfs::path& dst, const ReplaceOps& ops);

// The most a state, settings or cache file of the homes that is read whole
// (a JSON document: the local state, subscriptions, holds, cooldowns, a
// policy, a truth entity) may hold: far more than any holds in use, so that a
// file grown past it by a fault or by hand is refused before it is read.
inline constexpr std::uint64_t kMaxStateFileBytes = std::uint64_t{64} << 20;

// The bytes of such a file at `path`, read through the kit's bounded read
// (`fs::read_kept_file`, with `flags`); none when it is missing. A link at
// `path` is never followed: it fails as `fs::refuse_linked_file` says, so a
// file under the homes never stands for one elsewhere. Fails otherwise as the
// read does: UnusableFile for anything but a regular file, the OsError kind of
// any other failure, and for a file past `max_bytes` an OsError of code EFBIG
// that says so.
std::optional<std::string> read_state_file(const stdfs::path& path,
                                           std::uint64_t max_bytes = kMaxStateFileBytes,
                                           int flags = 0);

}  // namespace kestrova::fsutil
