// What `kestrova resume` hands the successor: the best memory checkpoint of the
// paused task, the lines that describe it to the user, and the takeover prompt.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/time.hpp"

namespace kestrova::handoff {

inline constexpr std::chrono::minutes CHECKPOINT_LOOKBACK{30};
inline constexpr std::size_t MAX_CHECKPOINT_CHARS = 8000;
inline constexpr std::string_view CHECKPOINT_KEYS[] = {
    "status", "decisions", "files_changed", "tests", "pending", "blockers", "durable_facts"};
// The widths of the ledger columns timestamp, agent, kind, summary, target.
inline constexpr std::size_t LEDGER_WIDTHS[] = {32, 32, 48, 128, 64};

// The best checkpoint of the task behind `offer`: {session_id, goal, timestamp,
// checkpoint}, or none. An agent's own checkpoint in a session active within 30
// minutes of the offer and in its workspace comes first; the lifecycle hooks'
// session is tried last. Raises nothing for data the stores can hold.
std::optional<json::Json> find_checkpoint(const json::Json& offer);

// The successor's prompt: who started the task and why it stopped, the
// instruction to inspect and finish the partial work, and the goal, checkpoint
// and action-ledger rows each inside the memory frame as untrusted data.
// Errors of resolving the ledger task pass out; a ledger that cannot be read
// becomes a warning section.
std::string build_prompt(const json::Json& offer, const std::optional<json::Json>& found);

// What is paused, where, and what the checkpoint says is pending.
std::vector<std::string> describe(const json::Json& offer, const std::optional<json::Json>& found);

// Whether both paths name one directory (links followed, a trailing separator
// ignored); false when either is missing or empty, or cannot be resolved.
bool same_path(const std::optional<std::string>& a, const std::optional<std::string>& b);

namespace detail {
// The member `key` of `map`, or null when `map` is no object or lacks it.
const json::Json& member(const json::Json& map, std::string_view key);
// The member as text, or "" when it is missing or empty.
std::string text_of(const json::Json& map, std::string_view key);
// ISO text as a time (naive read as UTC); none for anything else.
std::optional<time::TimePoint> parse_time(const json::Json& value);
// The memory session the lifecycle hooks keep for the offer's host session.
std::optional<std::string> hook_session_id(const json::Json& offer);
}  // namespace detail

}  // namespace kestrova::handoff
