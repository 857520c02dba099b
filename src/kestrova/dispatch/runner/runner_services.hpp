// The services of the job store, processes, worktrees, policy, usage and
// adapters as the task runner uses them: one narrow seam, so the runner's
// steps read in terms of job records and the neighbours' types stay in one place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch::svc {

using json::Json;
using StatusSet = std::vector<std::string>;
using EnvMap = std::map<std::string, std::string>;

// --- job store -------------------------------------------------------------

// The job record, or none when the id is malformed or the record unreadable.
std::optional<Json> get_job(const std::string& job_id);
// Merges `patch` under the job lock when the status is among `expected` (or
// always without it); returns the record as stored afterwards.
Json update_job(const std::string& job_id, const Json& patch,
                const std::optional<StatusSet>& expected = std::nullopt);
// Writes the whole record; the caller holds the job lock.
void write_meta(const std::string& job_id, const Json& meta);
// The lock name that guards one job's record.
std::string job_lock_name(const std::string& job_id);

struct JobPaths {
  std::filesystem::path dir, meta, prompt, stdout_log, stderr_log, result, supervisor_log;
};
// Fails with InvalidArgument "Invalid job id: <id>" for a malformed id.
JobPaths job_paths(const std::string& job_id);
void write_job_file(const std::string& job_id, const std::string& name, const std::string& text);
void write_attempt_file(const std::string& job_id, int attempt, const std::string& stream,
                        const std::string& text);
std::string utc_now();

// The keyword arguments of job creation, in the order the record takes them.
struct NewJob {
  std::string agent;
  Json role = nullptr;
  std::string prompt;
  std::string cwd;
  Json model = nullptr;
  Json effort = nullptr;
  Json effective_effort = nullptr;
  std::vector<std::string> warnings;
  bool write = false;
  std::vector<std::string> checks;
  std::string publisher_agent = "dispatch";
  Json routing = nullptr;
  std::string execution_mode = "worker";
  int delegation_depth = 1;
  Json timeout_ms = nullptr;
  std::string on_limit = "stop";
  std::string task_prompt;
};
Json create_job(const NewJob& job);
long long count_active_auto_jobs();
// The same while the caller holds the admission lock `admission`.
long long count_active_auto_jobs_locked(const storage::FileLock& admission);

Json claim_worktree_lease(const std::string& job_id, const std::string& agent, int attempt,
                          const Json& attempts);
Json release_worktree_lease(const std::string& job_id, const std::string& agent, int attempt);
Json transfer_worktree_lease(const std::string& job_id, const std::string& from_agent,
                             const std::string& to_agent, int next_attempt,
                             const std::string& prompt, const Json& patch);

// --- git -------------------------------------------------------------------

std::string repo_root(const std::string& path);
std::optional<std::string> head_commit(const std::string& path);
// {path, branch, baseCommit, baseBranch}.
Json create_worktree(const std::string& root, const std::string& job_id);
// Whether the agent left work in the worktree at `path`; for a directory that is
// gone, the job branch `branch` of `root` (null when unrecorded) is asked.
bool has_changes(const std::string& path, const Json& base_commit, const Json& root,
                 const Json& branch);
bool remove_worktree(const std::string& root, const std::string& path, const std::string& branch);
// Git's standard output, or none for a failed, unstartable or timed-out run.
std::optional<std::string> git(const std::string& cwd, const std::vector<std::string>& args,
                               bool ignore_ambient_repo, std::optional<double> timeout_seconds);

// --- processes -------------------------------------------------------------

std::optional<std::string> resolve_bin(const std::string& bin_name);
std::optional<std::string> process_name(int pid);
// The kernel start time of `pid` (stored beside a recorded id), or none.
std::optional<std::int64_t> process_start_time(int pid);
bool names_match(const std::optional<std::string>& reported,
                 const std::optional<std::string>& spawned);
// Alive, bearing `spawned_name` and, when `start_time` is given, started then.
bool same_process(int pid, const std::optional<std::string>& spawned_name,
                  const std::optional<std::int64_t>& start_time);
bool kill_tree(int pid);

struct Spawned {
  int pid = 0;
  std::string spawned_name;
  std::optional<std::int64_t> start_time;
};
Spawned spawn_background(const std::string& resolved_bin, const std::vector<std::string>& args,
                         const std::string& cwd, const std::filesystem::path& stdout_path,
                         const std::filesystem::path& stderr_path, const EnvMap& env);

// "continue", "handoff", "blocked" or "cancelled".
using PollCallback = std::function<std::string()>;
struct ForegroundRun {
  std::string resolved_bin;
  std::vector<std::string> args;
  std::string cwd;
  long long timeout_ms = 600000;
  std::optional<std::string> input;
  EnvMap env;
  std::function<void(int)> on_spawn;
  std::optional<double> poll_interval_seconds;
  PollCallback poll_callback;
};
// The attempt result {exitCode, stdout, stderr, timedOut, processTreeDead,
// preemptiveThreshold}; a program that cannot start gives exit code -1.
Json spawn_foreground(const ForegroundRun& run);

// --- orchestration policy --------------------------------------------------

// The policy's fields as a map (`mode`, `maxParallel`, ...).
Json load_policy();
void validate_execution_mode(const Json& mode);
std::vector<std::string> effective_exclusions(
    const std::optional<std::vector<std::string>>& exclude_agents, const Json& policy);
bool is_worker_process();

// --- usage -----------------------------------------------------------------

struct UsageConfig {
  bool enabled = false;
  double polling_interval_seconds = 60;
  std::shared_ptr<const void> impl;
};
UsageConfig load_usage_config();
bool preemptive_usage_active(const UsageConfig& config, const Json& on_limit);

struct Adapter;
struct Evaluation {
  std::string status;
  Json reason = nullptr;
  Json provider = nullptr;
  Json source = nullptr;
  Json threshold_percent = nullptr;
  Json triggering_window = nullptr;  // the window's JSON form, or null
  Json public_status;                // the privacy-safe map stored on the job
  std::shared_ptr<const void> impl;
};
Evaluation evaluate_adapter_threshold(const Adapter& adapter, const UsageConfig& config);
// Rebuilds the evaluation stored as `usageEvaluation`; InvalidArgument when invalid.
Evaluation evaluation_from_map(const Json& stored);
std::string threshold_skip_reason(const Evaluation& evaluation);
// (usable, reason) for the job's memory session checkpoint.
std::pair<bool, std::optional<std::string>> has_usable_checkpoint(const Json& meta);

// --- adapters, routing, quota ---------------------------------------------

struct Adapter {
  std::string name;
  std::string bin;
  std::string display_name;
  std::string install_hint;
  Json input = nullptr;
  std::string login_hint;
  std::string usage_reader;
  std::shared_ptr<const void> impl;
};
Adapter resolve_adapter(const std::string& name);
struct Role {
  std::string agent;
  Json model = nullptr;
  Json effort = nullptr;
};
Role resolve_role(const std::string& name);
std::string user_config_path();
// (effective effort or none, warning or none).
std::pair<Json, std::optional<std::string>> resolve_effort(const Adapter& adapter,
                                                           const Json& requested);
// {bin, args, input, timeoutMs, requestedEffort, effectiveEffort, warnings}.
struct Invocation {
  std::vector<std::string> args;
  std::optional<std::string> input;
  long long timeout_ms = 600000;
  Json effective_effort = nullptr;
  std::vector<std::string> warnings;
};
Invocation build_invocation(const Adapter& adapter, const std::string& prompt, const Json& model,
                            const Json& effort, bool write);
struct SelectRequest {
  std::string prompt;
  Json required_capabilities = nullptr;  // list of texts or null
  std::vector<std::string> exclude_agents;
  const UsageConfig* usage_config = nullptr;
  std::string on_limit = "stop";
  bool usage_aware = true;  // every runner caller applies the usage pre-flight
  bool prefer_known_usage = false;
};
// The routing decision map; RuntimeError or InvalidArgument when none fits.
Json select_agent(const SelectRequest& request);
std::string quota_scope(const Adapter& adapter);
// {kind, scope, pattern} or none.
std::optional<Json> classify_quota_exhaustion(const Adapter& adapter, const std::string& out,
                                              const std::string& err);
// Cools the adapter's quota scope after an exhausted quota: until the reset
// time the provider printed on `err`, else for the adapter's cooldown
// seconds. Returns the entry {scope, until, reason}.
Json mark_reactive_cooldown(const Adapter& adapter, const std::string& err);
// Cools the scope after a usage threshold: until the evaluation's earliest
// reset, else for the adapter's cooldown seconds. Returns the entry.
Json mark_threshold_cooldown(const Adapter& adapter, const Evaluation& evaluation);
std::optional<std::string> cooldown_reason(const Adapter& adapter);
bool looks_like_auth_error(const std::string& text);

// --- memory database -------------------------------------------------------

Json memory_show(const std::string& session_id);

}  // namespace kestrova::dispatch::svc
