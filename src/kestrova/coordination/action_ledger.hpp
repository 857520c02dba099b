// Bounded local action history shared by successive agents on a task: per-task
// ledgers of externally visible actions in the home's action-ledger directory,
// task aliases that join histories, and the cleaning every stored field passes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::coordination {

using json::Json;

// Rows a task ledger holds at most, and code points a stored field keeps.
inline constexpr std::size_t kMaxEntries = 200;
inline constexpr std::size_t kMaxFieldChars = 512;
// The environment variable that names the task of the current agent.
inline constexpr const char* kTaskEnv = "KESTROVA_ACTION_TASK";
// The lock of every ledger read-modify-write, and how long it is waited for.
inline constexpr const char* kActionLedgerLock = "action-ledger";
inline constexpr double kActionLedgerLockSeconds = 0.5;

// `value` when it is text of exactly 32 or 64 lowercase hex digits (a memory
// session id or a lifecycle digest); else InvalidArgument
// "task_id must be a memory session ID or lifecycle digest".
std::string task_id(const Json& value);

// Appends one row {timestamp, agent, kind, summary, target} (each text field
// cleaned) to the ledger of `task`'s root and returns it. Past 200 rows the
// file is rewritten with the newest 200. Checks run before any file is touched.
Json record_action(const Json& task, const Json& agent, const Json& kind, const Json& summary,
                   const Json& target);

// The rows of `task`'s root in file order, read under the ledger lock. A last
// line without its line feed (a write a crash cut short) is not a row.
std::vector<Json> read_actions(const Json& task);

// Moves the history of `session_id`'s root into the ledger of `task`'s root
// (rows sorted by timestamp, the newest 200 kept, rows already there not
// repeated) and leaves an alias from the former root to the latter.
void bind_task(const Json& session_id, const Json& task);

// The task of the host CLI session `session_id` of `agent` ("claude",
// "codex"): its bound task, else the task of the environment, its own
// history, its memory session, or its digest; binds what it finds.
// Resolve the existing lifecycle session, preserving a successor's task root.
std::string session_task(const std::string& agent, const std::string& session_id);

// The cleaned form of one stored field: URLs reduced, secrets redacted, white
// space collapsed, cut to 512 code points. A value that is not text fails with
// InvalidArgument "action fields must be strings".
std::string clean(const Json& value);

// One URL reduced to scheme, host, port and path; "[REDACTED URL]" when it
// cannot be split.
std::string safe_url(std::string_view url);

namespace ledger_detail {

// `<home>/action-ledger`, created (0700) when absent.
std::filesystem::path directory();
// The root of `task`: aliases followed until an id without one.
std::string canonical(const Json& task);
// `read_actions` for a caller that holds the ledger lock.
std::vector<Json> read_actions_locked(const Json& task);
}  // namespace ledger_detail

}  // namespace kestrova::coordination
