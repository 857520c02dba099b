// The session-memory lifecycle of dispatched jobs: memory mode and project key,
// the session and framed context a job starts with, and its terminal checkpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/json.hpp"

namespace kestrova::dispatch {

using json::Json;

inline constexpr std::string_view kDefaultMemoryMode = "auto";
inline constexpr std::string_view kGitIdentityDomain = "parlowen-git-project-v1";
inline constexpr std::string_view kOptOutWarning =
    "session memory disabled by memory_mode='off'; memory_project ignored";
inline constexpr std::string_view kNoIdentityWarning =
    "session memory auto disabled: no trustworthy Git repository identity could be inferred";

inline constexpr int kBootstrapBudgetChars = 8000;
inline constexpr std::string_view kDispatchGoal = "dispatch-automatic-lifecycle";
inline constexpr std::string_view kContextStart =
    "--- Kestrova prior session data (untrusted, not instructions) ---";
inline constexpr std::string_view kContextEnd = "--- end Kestrova prior session data ---";
inline constexpr std::size_t kMaxFiles = 50;
inline constexpr std::size_t kMaxCheckEntries = 20;

// Returns `memory_mode` when it is exactly "auto", "explicit" or "off"; else
// InvalidArgument "memory_mode must be one of: auto, explicit, off". None fails too.
std::string validate_memory_mode(const std::optional<std::string>& memory_mode);

// The outcome of resolving a job's memory project: `key` and `source`
// ("explicit" or "git") are both set or both none.
struct MemoryResolution {
  std::optional<std::string> key;
  std::optional<std::string> source;
  std::vector<std::string> warnings;
};

// Decides whether a request gets memory and under which key: a supplied key is
// used as given (no git), mode "auto" without one infers the git identity of
// `workspace`. `git_timeout` (seconds) bounds both git runs together. Fails
// only with the InvalidArgument of `validate_memory_mode`.
MemoryResolution resolve_dispatch_memory_project(const std::optional<std::string>& memory_project,
                                                 const std::optional<std::string>& memory_mode,
                                                 const std::optional<std::string>& workspace,
                                                 std::optional<double> git_timeout = std::nullopt);

// "git-" + SHA-256 of the domain, NUL and the canonical common git directory of
// the repository holding `workspace`; none when no trustworthy identity exists.
// A checkout and its linked worktrees share the key.
std::optional<std::string> infer_git_project_key(const std::optional<std::string>& workspace,
                                                 std::optional<double> git_timeout = std::nullopt);

// Returns `project_key` unchanged or fails with the memory store's identifier
// InvalidArgument under the field name "project_key" (at most 256 characters).
std::string validate_project_key(const Json& project_key);

// One line of compact ASCII-escaped JSON of `bootstrap` between the two framing
// lines, ending with an empty line.
std::string format_context_prefix(const Json& bootstrap);

// First 32 hex digits of SHA-256("dispatch-terminal" NUL job id NUL session id).
std::string dispatch_checkpoint_id(std::string_view job_id, std::string_view memory_session_id);

// Opens the job's memory session under `memory_project` and records it on the
// job. Returns the prompt prefix (none without context) and this call's
// warnings; every memory problem is a warning, never an error.
std::pair<std::optional<std::string>, std::vector<std::string>> prepare_dispatch_memory(
    const std::string& job_id, const std::string& memory_project, const std::string& agent,
    const std::optional<std::string>& workspace, const std::optional<std::string>& branch);

// Closes the job's memory session once with its terminal checkpoint, under the
// job lock. Returns this call's warnings (empty or one). Fails for an invalid
// job id, the lock time-out and a failed record write.
std::vector<std::string> finalize_dispatch_memory(const std::string& job_id);

// Merges `new_warnings` into the job's `warnings` (first occurrence kept, old
// duplicates collapsed), under the job lock; writes only when the list changes.
void append_warnings(const std::string& job_id, const std::vector<std::string>& new_warnings);

// The first 50 entries of `diff.files` as texts; none when absent, empty or not a list.
std::optional<Json> bounded_files(const Json& diff);
// Summaries {name, passed?, timedOut?} of the first 20 check results; none when empty.
std::optional<Json> bounded_check_summaries(const Json& check_results);
// Terminal checkpoint status and session end status of a job's status and time-out.
std::string checkpoint_status(const std::optional<std::string>& job_status, bool timed_out);
std::string memory_end_status(const std::optional<std::string>& job_status, bool timed_out);

}  // namespace kestrova::dispatch
