// The standalone session lifecycle: start (or resume), checkpoint, end,
// replayable finalisation and recovery of sessions their host never ended.
// Every operation keeps to the caller's budget and reports trouble as warnings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/standalone/state.hpp"

namespace kestrova::standalone {

using Warnings = std::vector<std::string>;

// What `start_standalone_session` answers.
struct StandaloneSessionStart {
  std::optional<std::string> memory_session_id;
  std::optional<std::string> project_key;
  std::optional<std::string> context;
  bool resumed = false;
  Warnings warnings;
};

// Where a new session's memory project comes from: an explicit key, or in mode
// "auto" the git identity of the workspace, found within `git_timeout` seconds.
struct ProjectResolution {
  std::optional<std::string> key;
  std::optional<std::string> source;  // "explicit" or "git"
  std::vector<std::string> warnings;
};
using ProjectResolver = std::function<ProjectResolution(
    const std::optional<std::string>& memory_project, const std::string& memory_mode,
    const std::optional<std::string>& workspace, double git_timeout)>;

// Installs the project resolution the dispatcher owns (set once at start-up).
void set_project_resolver(ProjectResolver resolver);

// Arguments of `start_standalone_session` beyond the adapter, the external id and
// the workspace. JSON members are checked as given (a caller may pass any value).
struct StartOptions {
  Json source = "startup";
  Json memory_mode = "auto";
  std::optional<std::string> memory_project;
  Json stale_after_seconds = kDefaultStaleAfterSeconds;
  Json timeout_seconds = nullptr;
};

// Begins or resumes the memory session behind (`adapter`, `external_session_id`),
// first finalising this adapter's stale sessions, and returns the framed prior
// context. Invalid arguments, the pair's lock time-out, a sessions directory that
// cannot be made and undecodable state bytes raise; everything else is a warning.
StandaloneSessionStart start_standalone_session(const Json& adapter,
                                                const Json& external_session_id,
                                                const std::optional<std::string>& workspace,
                                                const StartOptions& options = {});

// Progress of a checkpoint; every field but `status` may be null.
struct CheckpointContent {
  Json status = "active";
  Json files_changed = nullptr;
  Json decisions = nullptr;
  Json tests = nullptr;
  Json pending = nullptr;
  Json blockers = nullptr;
};

// Writes a memory checkpoint when the content is non-empty and differs from the
// last one written, and refreshes the session's activity time.
Warnings checkpoint_standalone_session(const Json& adapter, const Json& external_session_id,
                                       const CheckpointContent& content = {},
                                       const Json& timeout_seconds = nullptr);

// Finalises the session once (a replay completes an interrupted end with its status).
Warnings end_standalone_session(const Json& adapter, const Json& external_session_id,
                                const std::string& status = "completed",
                                const Json& timeout_seconds = nullptr);

// Arguments of `recover_stale_sessions` beyond the adapter.
struct RecoveryOptions {
  std::optional<Json> exclude_external_session_id;
  Json stale_after_seconds = kDefaultStaleAfterSeconds;
  Json limit = 5;
  Json timeout_seconds = nullptr;
};

// Finalises up to `limit` of `adapter`'s sessions idle since before now minus
// `stale_after_seconds`, the longest idle first, each under its own lock.
Warnings recover_stale_sessions(const Json& adapter, const RecoveryOptions& options = {});

// Closes the memory session of `state` (held under its lock by the caller):
// records "finalizing" with `end_status`, writes the terminal checkpoint, ends
// the memory session and records "finalized". Appends to and returns `warnings`;
// only a failed state write raises.
Warnings& finalize_state(Json& state, const std::string& digest, const std::string& end_status,
                         Warnings& warnings, Deadline deadline = std::nullopt);

// SHA-256 of the sorted-key compact JSON of the six values; none without a JSON form.
std::optional<std::string> checkpoint_fingerprint(const CheckpointContent& content);
// "done" for "completed"; any other status unchanged.
std::string checkpoint_end_status(const std::string& end_status);
// First 32 hex digits of SHA-256("standalone-terminal" NUL digest NUL session id).
std::string terminal_checkpoint_id(std::string_view digest, std::string_view memory_session_id);

}  // namespace kestrova::standalone
