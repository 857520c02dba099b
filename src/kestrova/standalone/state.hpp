// The standalone session store: one small state file per pair of adapter name
// and the host's own session id, its lock, and the budgets every operation keeps.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"

namespace kestrova::standalone {

using json::Json;
namespace stdfs = std::filesystem;

inline constexpr std::string_view kSessionsSubdir = "standalone_sessions";
// Finalised records move here, out of the way of the stale-session scan.
inline constexpr std::string_view kDoneSubdir = "done";
inline constexpr std::size_t kAdapterMax = 128;
inline constexpr std::size_t kExternalIdMax = 256;
inline constexpr int kDbBusyTimeoutMs = 500;
inline constexpr double kLockTimeoutSeconds = 1.0;
inline constexpr double kGitTimeoutSeconds = 1.0;
inline constexpr double kReapBudgetShare = 0.4;
inline constexpr long long kDefaultStaleAfterSeconds = 86400;
inline constexpr std::string_view kStandaloneGoal = "standalone-lifecycle";
inline constexpr std::string_view kDeadlineExhausted =
    "standalone lifecycle operation deadline exhausted";

// A point on the monotonic clock (seconds) at which a budget ends; none is unbounded.
using Deadline = std::optional<double>;

// The monotonic clock in seconds. Tests may replace it; an empty function restores it.
double monotonic_now();
void set_monotonic_clock(std::function<double()> clock);

// Return the value as text when it is an acceptable adapter name or external
// session id (1..128 / 1..256 code points, no white space, no control character,
// no "..", "/" or "\"); else InvalidArgument with the first failing rule's message.
std::string validate_adapter(const Json& adapter);
std::string validate_external_session_id(const Json& external_session_id);

// SHA-256 hex of adapter, NUL, external id: names the state file and its lock.
std::string session_digest(std::string_view adapter, std::string_view external_session_id);
// "standalone-session-" + `digest`.
std::string lock_name(std::string_view digest);

// `<home>/standalone_sessions/<digest>.json`; creates the directory (0700) first.
// Fails with OsError when the directory cannot be made.
stdfs::path state_path(std::string_view digest);
// Where the finalised record of `digest` is kept (the directory is not created).
stdfs::path done_path(std::string_view digest);

// The JSON object stored at `path`; none when the file is missing, not a regular
// file, unreadable, not JSON or not an object. Bytes that are not UTF-8 fail
// with DecodeError.
std::optional<Json> load_state(const stdfs::path& path);
// The record of `digest` wherever it is kept: the live file, else the finalised one.
std::optional<Json> find_state(std::string_view digest);
// Writes `state` as compact JSON (non-ASCII kept, no final line break) through
// the atomic private write. Errors pass out; the old file stays on failure.
void save_state(const stdfs::path& path, const Json& state);

// True when the record's `adapter` and `external_session_id` equal the two texts.
bool state_matches(const Json& state, std::string_view adapter,
                   std::string_view external_session_id);
// True when `lifecycle_state` is "active" and `memory_session_id` is not empty.
bool is_resumable(const Json& state);

// The current UTC time as ISO-8601 text with "+00:00" (fraction only when non-zero).
std::string utc_now();
// Reads an ISO-8601 date-time text; InvalidArgument for other text or a non-text value.
time::Parsed parse_timestamp(const Json& value);

// A caller's budget in seconds (none: no limit) as a deadline. Booleans, non-numbers,
// NaN, infinities and negatives fail with InvalidArgument
// "timeout_seconds must be a non-negative number or None".
Deadline operation_deadline(const Json& timeout_seconds);
// Seconds left before `deadline`, within [0, cap]; `cap` when there is no deadline.
double remaining_timeout(Deadline deadline, double cap);
// The busy wait for the next database step: 0..500 whole milliseconds.
int remaining_db_timeout_ms(Deadline deadline);
// Fails with LockTimeout kDeadlineExhausted once the clock has reached `deadline`.
void require_budget(Deadline deadline);

}  // namespace kestrova::standalone
