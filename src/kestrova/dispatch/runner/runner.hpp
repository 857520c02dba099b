// Task execution, supervision, cancel/result, and event bus hooks: the one way
// into the dispatcher.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"

namespace kestrova::dispatch {

struct AdapterConfig;

// The agent's binary is not on PATH.
class AgentNotInstalledError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind_name() const noexcept override { return "AgentNotInstalledError"; }
};

// Automatic routing while the policy only suggests; carries the decision.
class AutoDelegationSuggestion : public RuntimeError {
 public:
  explicit AutoDelegationSuggestion(Json decision);
  const char* kind_name() const noexcept override { return "AutoDelegationSuggestion"; }
  const Json& decision() const noexcept { return decision_; }

 private:
  Json decision_;
};

// Automatic routing while the policy's mode is "off".
class AutoDelegationDisabled : public RuntimeError {
 public:
  AutoDelegationDisabled();
  const char* kind_name() const noexcept override { return "AutoDelegationDisabled"; }
};

// What ties a foreground job to its caller: once `token` is stopped, the job
// is cancelled (its agent's tree killed) with the `reason` of the stop.
struct CallerStop {
  std::stop_token token;
  std::function<std::string()> reason;
};

// One task request; every member has the default the callers rely on.
struct TaskRequest {
  std::optional<std::string> agent;  // a name, or "auto" for routing
  std::optional<std::string> role;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool write = false;
  std::optional<std::vector<std::string>> checks;
  bool background = false;
  std::optional<std::string> cwd;
  bool worktree = false;
  std::string publisher_agent = "dispatch";
  std::optional<std::vector<std::string>> required_capabilities;
  std::optional<std::vector<std::string>> exclude_agents;
  std::string execution_mode = "worker";
  Json timeout_seconds = nullptr;  // a JSON number, or null for the adapter's own
  std::optional<std::string> memory_project;
  std::string memory_mode = std::string(kDefaultMemoryMode);
  std::string on_limit = "stop";
  std::optional<std::string> action_task_id;
  // The task as the job shows and publishes it; none: the prompt itself.
  std::optional<std::string> task_prompt;
  // The human-facing host that asks (the host an MCP client declared); none:
  // KESTROVA_CALLER_CLI. Kept on the job: its agents never take the job over.
  std::optional<std::string> caller_cli;
  CallerStop caller_stop;  // foreground jobs only
};

// Validates `request`, picks the agent, admits and creates the job and runs it:
// returns {job} for a background job (after its supervisor started) or {job,
// result} once an inline job has ended. Refused in a delegated worker process.
Json run_task(const TaskRequest& request);

// On Windows only: refuses an adapter that passes the prompt as an argument
// through a .cmd/.bat shim. `platform` none means the running platform.
void assert_arg_mode_spawn_safe(const AdapterConfig& adapter, const std::string& resolved_bin,
                                const std::optional<std::string>& platform = std::nullopt);

// Carries the job to its final status (attempts, handoffs, completion steps)
// and returns the last record read (null when it can no longer be read).
// An inline supervision passes its caller's `stop`.
Json supervise_job(const std::string& job_id, const std::string& publisher_agent = "dispatch",
                   const CallerStop& stop = {});

// Stops a pending or running job with its agent's process tree (and its
// supervisor when that is a detached one), closes its open attempt and
// returns the record; `reason`, when given, is kept as `cancelReason`. A job
// whose last attempt already ended it ("done" or "failed") is left to its
// live supervisor, and the answer is the record once that has written the
// job's end (waiting a bounded while); when the supervisor is gone the job
// ends at once as the attempt did. A job that no longer runs is answered as
// stored, after the end steps its finisher left undone (as `reconcile_job`).
Json cancel_job(const std::string& job_id, const std::optional<std::string>& reason = std::nullopt);

// {meta, result}: the record and the text of result.md (null when absent).
Json job_result(const std::string& job_id);

// The one-line explanation shown instead of an empty result.
std::string describe_empty_result(const Json& meta);

// The services of later subsystems that the end of a job reaches. An unset
// hook leaves the record as a job without that service ends up.
// A job's diff summary and, when it could not be measured in time, the
// warning that says so on the job.
struct DiffOutcome {
  Json summary;
  std::optional<std::string> warning;
};
struct CompletionHooks {
  // {filesChanged, insertions, deletions, files, commits}; never raises.
  std::function<DiffOutcome(const std::string& cwd, const Json& base_commit)> diff_summary;
  // The check result maps, one per command in order.
  std::function<Json(const std::string& cwd, const std::vector<std::string>& checks)> run_checks;
  // The publisher's outcome map {opened, reason | url}.
  std::function<Json(const Json& meta)> open_pull_request;
  // Hands a job.completed / job.failed event (its dict form) to the sink.
  std::function<void(const Json& event)> deliver_completion_event;
  std::function<void()> drain_completion_outbox;
};
void set_completion_hooks(CompletionHooks hooks);
const CompletionHooks& completion_hooks();

// Installs the runner's services into the lower layers that call up into it
// (the job store's orphan recovery finalises dispatch memory). Run at start-up.
void install_runner_hooks();

}  // namespace kestrova::dispatch
