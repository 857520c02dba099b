// The pending handoff offers: the newest 20 offers of the quota hooks, one per
// CLI and host session, kept for `kestrova resume`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/handoff/notice.hpp"

namespace kestrova::handoff {

inline constexpr std::size_t MAX_PENDING = 20;
// Serialises the writers of the offers file (the hooks and `resume`).
inline constexpr std::string_view PENDING_LOCK = "pending-handoffs";
inline constexpr double PENDING_LOCK_TIMEOUT_SECONDS = 0.5;

// `<home>/pending-handoffs.json`.
std::filesystem::path pending_path();

// The offers, oldest first; the objects of the file's array only. Empty for a
// missing or unusable file; DecodeError for bytes that are not UTF-8.
std::vector<json::Json> load_pending();

// Records the offer of `notice` for `session_id`, replacing an earlier offer of
// the same CLI and session, keeping the newest 20. The file is replaced whole
// under the offers lock, so a crash or a racing writer never loses the other
// offers. Errors (LockTimeout included) pass out.
void record_pending(const HandoffNotice& notice, const std::string& session_id,
                    const std::optional<std::string>& cwd);

// Removes the offers of `offer`'s CLI and session (a member both lack counts
// as equal), under the same lock and with the same whole-file replace.
// Operating-system errors are ignored: the offer then stays.
void forget_pending(const json::Json& offer);

}  // namespace kestrova::handoff
