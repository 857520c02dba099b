// The one-time fill of the dispatch home from the dispatcher's former place
// (~/.claude/agent-dispatch). Start-up hands `migrate_legacy_dispatch_home` to
// `config::dispatch_home()`, which runs it at the default location.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrova::storage {

namespace stdfs = std::filesystem;

// Name of the marker file that records the one-time legacy copy.
inline constexpr std::string_view kLegacyMigrationMarker = ".legacy-migration-complete";
// Named lock serialising that copy across processes.
inline constexpr std::string_view kLegacyMigrationLock = "dispatch-legacy-migration";

// Copies what `target` lacks from `legacy` (default: `legacy_dispatch_home()`)
// once: under an in-process mutex and the named lock, unless the marker exists.
// True when the legacy tree existed, was walked and the marker was written.
// Errors of the copy, the marker write and the lock pass to the caller.
bool migrate_legacy_dispatch_home(const stdfs::path& target,
                                  const std::optional<stdfs::path>& legacy = std::nullopt);

// Copies what is missing from `src` to `dest`: files by content (keeping mode
// bits and times), directories made 0700 and walked; existing entries win.
// Links to directories and dangling links are skipped; nothing is overwritten.
void copy_missing(const stdfs::path& src, const stdfs::path& dest);

}  // namespace kestrova::storage
