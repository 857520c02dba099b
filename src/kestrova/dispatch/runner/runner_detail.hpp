// The task runner's internal steps, shared by its modules (submission, launch,
// supervision, attempts, completion, cancellation and successor handoff).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/agents/limits.hpp"
#include "kestrova/dispatch/jobs/proc.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "kestrova/dispatch/usage/types.hpp"

namespace kestrova::dispatch::detail {

using json::Json;
// The statuses a guarded record change expects.
using StatusSet = std::vector<std::string>;

inline constexpr std::string_view kWorktreePromptNote =
    "\n\n---\nYou are running in an isolated git worktree on your own branch. Do all of your "
    "work inside your current working directory, and refer to files by paths relative to it. Do "
    "not use an absolute path to any other checkout of this repository: writing there defeats "
    "the isolation and can collide with other agents working in parallel.";
// The record key naming the human-facing host that asked for the job.
inline constexpr const char* kCallerCliKey = "callerCli";
inline constexpr std::size_t kStderrTailChars = 4000;
inline constexpr std::size_t kCheckpointPayloadMax = 8000;

// --- small record helpers ---

// The member `key` of `meta`, or null when absent (or `meta` is no object).
Json field(const Json& meta, std::string_view key);
// The member as text when it is a string, else `fallback`.
std::string text_field(const Json& meta, std::string_view key, std::string_view fallback = "");
// Whether the member is present and truthy.
bool has_value(const Json& meta, std::string_view key);
// The record afresh, or `fallback` when it cannot be read.
Json job_or(const std::string& job_id, const Json& fallback);
// Merges `patch` under the job lock only while the status is among
// `expected`; returns the record as stored and whether the patch applied.
// Throws InvalidArgument "No such job: <id>" when there is no record.
std::pair<Json, bool> transition(const std::string& job_id, const Json& patch,
                                 const detail::StatusSet& expected);
// `items` with each text kept at its first occurrence.
std::vector<std::string> dedupe(const std::vector<std::string>& items);
// The text of a record member that is a string, else none; and back.
std::optional<std::string> opt_text(const Json& value);
Json opt_json(const std::optional<std::string>& value);

// --- attempts (runner_attempt.cpp) ---

// Whether the job is cancelled or a cancellation of it has begun.
bool cancel_under_way(const Json& meta);
// Closes attempt `attempt_number` with `status` (with "cancelled" once a
// cancellation has begun) and releases its lease; returns the record.
Json finish_attempt(const std::string& job_id, int attempt_number, const Json& result,
                    const std::string& status);
// The first write after the agent of attempt `attempt_number` exited: the
// agent is no longer recorded as running, and, unless `exited` is false (the
// caller stopped it), the attempt keeps its exit code and time-out under
// `kAgentExitKey`. Returns the record.
Json record_agent_exit(const std::string& job_id, int attempt_number, const Json& result,
                       bool exited);
// The status of attempt `attempt_number` in `meta`, or "" when it has none.
std::string attempt_status(const Json& meta, int attempt_number);
// The text of result.md for one run; failures carry a diagnostic.
std::string compose_result(const Json& result, const std::string& login_hint);
// The detached supervisor's environment: the launching process's, unchanged.
EnvMap supervisor_child_env();
// The agent's environment built from `base` for the job `meta`.
EnvMap agent_env(const Json& meta, EnvMap base);
// The attempt's outcome after a run: "done", "failed", "preemptive" or "reactive".
std::string classify_run(const Json& result, bool preemptive_active);

// --- completion (runner_complete.cpp) ---

// The pull-request outcome to record for the job `meta`: none when the job is
// not done or the mode records nothing.
std::optional<Json> pull_request_outcome(const Json& meta);
void finalize_memory_if_needed(const std::string& job_id);
// The worktree decision for `meta`, made now (a clean worktree is removed):
// whether it is kept; none when there is none or it was decided before.
std::optional<bool> judge_worktree(const Json& meta);
void cleanup_worktree(const std::string& job_id);
Json job_event_payload(const Json& meta);
void publish_job_event(const std::string& event_type, const Json& meta,
                       const std::string& agent_name) noexcept;

// --- the end steps of a job (job_end_steps.cpp; the whole end: jobs/job_end.cpp) ---

// The end of a supervised job: final write, then the end steps (review,
// pull request, memory, worktree, event, sink), each recorded once done.
Json finish_job(const std::string& job_id, const std::string& outcome, const Json& last_result,
                const std::string& publisher_agent);
// The end steps not yet recorded, for an end this process has claimed.
Json finish_found_end(const std::string& job_id);

// --- usage (runner_usage.cpp) ---

// Whether the job's agent is watched for its usage threshold: usage reading is
// on and the job hands off at a limit.
bool preemptive_active(const usage::UsageConfig& usage_config, const Json& on_limit);
// Cools the adapter's quota scope after an exhausted quota: until the reset
// time the provider printed on `err`, else for the adapter's cooldown seconds.
CooldownEntry mark_reactive_cooldown(const AdapterConfig& adapter, const std::string& err);
// Cools the scope after a usage threshold: until the evaluation's earliest
// reset, else for the adapter's cooldown seconds.
CooldownEntry mark_threshold_cooldown(const AdapterConfig& adapter,
                                      const usage::ThresholdEvaluation& evaluation);

std::pair<Json, bool> ensure_spawnable_agent(const std::string& job_id, Json meta,
                                             const usage::UsageConfig& usage_config);
std::optional<std::string> spawn_skip_reason(const AdapterConfig& adapter,
                                             const usage::ThresholdEvaluation& evaluation,
                                             const Json& meta);
void record_usage_evaluation(const std::string& job_id,
                             const usage::ThresholdEvaluation& evaluation);
std::string evaluate_and_check_usage(const std::string& job_id, const AdapterConfig& adapter,
                                     const usage::UsageConfig& usage_config);
std::string usage_poll(const std::string& job_id, const AdapterConfig& adapter,
                       const usage::UsageConfig& usage_config, const Json& fallback);

// --- successor handoff (runner_handoff.cpp) ---

std::pair<Json, bool> transfer_to_successor(const std::string& job_id, const Json& meta,
                                            const std::string& outgoing_agent, int attempt_number,
                                            const std::string& reason,
                                            const std::string& handoff_prompt_reason);
// The routing decision for a successor of the job `meta`: its task and
// required capabilities, leaving out the job's excluded agents,
// `also_excluded` and, while the policy avoids them, the agents of the host
// that asked for the job and of the host this process serves. RuntimeError or
// InvalidArgument when none fits.
Json select_successor(const Json& meta, const std::vector<std::string>& also_excluded,
                      const usage::UsageConfig& usage_config);
std::string successor_handoff_prompt(const Json& meta, const std::string& outgoing_agent,
                                     const std::string& reason);
std::string reactive_handoff_prompt(const Json& meta, const std::string& outgoing_agent);
// The checkpoint as compact ASCII JSON, cut after 8000 characters.
std::string checkpoint_payload(const Json& checkpoint);

// --- launch (runner_launch.cpp) ---

Json create_job_with_auto_limit(std::optional<long long> max_parallel, const CreateJobArgs& job);
long long active_auto_jobs();
void update_job_prompt(const std::string& job_id, const std::string& prompt);

// The refusal text of an agent whose binary is not on PATH.
std::string not_installed_message(const AdapterConfig& adapter);
// Records on the job that its agent's binary could not be found.
void append_warnings_missing_bin(const std::string& job_id, const AdapterConfig& adapter);

// What submission hands to the launch.
struct Submission {
  CreateJobArgs job;  // agent, role, model, efforts, warnings, routing, mode, ...
  std::optional<long long> max_parallel;
  std::string supervisor_dir;
  std::optional<std::string> repo_root;
  std::optional<std::string> action_task_id;
};

}  // namespace kestrova::dispatch::detail
