// Whole-file replacement that rides out transient permission-denied refusals.
#pragma once

#include <filesystem>
#include <functional>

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

}  // namespace kestrova::fsutil
