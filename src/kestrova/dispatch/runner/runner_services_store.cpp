// The runner's seam onto the job store, worktrees, the orchestration policy,
// the adapter records and the usage configuration.
#include "kestrova/dispatch/agents/adapters.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/jobs/worktree.hpp"
#include "kestrova/dispatch/runner/memory_lifecycle.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/runner/runner_services.hpp"
#include "kestrova/dispatch/usage/config.hpp"
#include "kestrova/policy/orchestration.hpp"

namespace kestrova::dispatch::svc {

namespace {

// Reads an optional text argument: a string, even an empty one, is a value, while null, a number
// or an object counts as not given and raises no error.
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// The inverse of opt_text: none becomes JSON null, so the runner can store the value in a record
// as it is.
Json opt_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The cast is unchecked and relies on resolve_adapter below having filled `impl`; an Adapter with
// an empty `impl` must not reach it.
const AdapterConfig& config_of(const Adapter& adapter) {
  return *static_cast<const AdapterConfig*>(adapter.impl.get());
}

}  // namespace

std::optional<Json> get_job(const std::string& job_id) {
  return dispatch::get_job(job_id);
}

Json update_job(const std::string& job_id, const Json& patch,
                const std::optional<StatusSet>& expected) {
  return dispatch::update_job(job_id, patch, expected);
}

void write_meta(const std::string& job_id, const Json& meta) {
  dispatch::write_meta(job_id, meta);
}

std::string job_lock_name(const std::string& job_id) {
  return dispatch::job_lock_name(job_id);
}

JobPaths job_paths(const std::string& job_id) {
  const dispatch::JobPaths p = dispatch::job_paths(job_id);
  // Filled by position, so the order must follow the declaration of the seam's JobPaths. All seven
  // members are paths, so two swapped entries would still compile and send, say, the prompt to the
  // result file.
  return JobPaths{p.dir, p.meta, p.prompt, p.stdout_log, p.stderr_log, p.result, p.supervisor_log};
}

void write_job_file(const std::string& job_id, const std::string& name, const std::string& text) {
  dispatch::write_job_file(job_id, name, text);
}

void write_attempt_file(const std::string& job_id, int attempt, const std::string& stream,
                        const std::string& text) {
  dispatch::write_attempt_file(job_id, attempt, stream, text);
}

std::string utc_now() {
  return dispatch::utc_now();
}

Json create_job(const NewJob& job) {
  // Copied by name, one field at a time. A field added to NewJob must be added here too, or its
  // value is silently lost and the job is created with the default of CreateJobArgs.
  CreateJobArgs args;
  args.agent = job.agent;
  args.role = job.role;
  args.prompt = job.prompt;
  args.cwd = job.cwd;
  args.model = job.model;
  args.effort = job.effort;
  args.effective_effort = job.effective_effort;
  args.warnings = job.warnings;
  args.write = job.write;
  args.checks = job.checks;
  args.publisher_agent = job.publisher_agent;
  args.routing = job.routing;
  args.execution_mode = job.execution_mode;
  args.delegation_depth = job.delegation_depth;
  args.timeout_ms = job.timeout_ms;
  args.on_limit = job.on_limit;
  args.task_prompt = job.task_prompt;
  return dispatch::create_job(args);
}

long long count_active_auto_jobs_locked(const storage::FileLock& admission) {
  // Passing the held lock selects the overload for callers already inside admission. Counting and
  // creating under one lock keeps two launches from both taking the last slot: with a limit of 3
  // and 2 active, the second launch counts 3.
  return dispatch::count_active_auto_jobs(admission);
}

long long count_active_auto_jobs() {
  // Without the caller's admission lock the number is a snapshot and reserves no slot; another
  // launch may change it right after.
  return dispatch::count_active_auto_jobs();
}

Json claim_worktree_lease(const std::string& job_id, const std::string& agent, int attempt,
                          const Json& attempts) {
  return dispatch::claim_worktree_lease(job_id, agent, attempt, attempts);
}

Json release_worktree_lease(const std::string& job_id, const std::string& agent, int attempt) {
  return dispatch::release_worktree_lease(job_id, agent, attempt);
}

Json transfer_worktree_lease(const std::string& job_id, const std::string& from_agent,
                             const std::string& to_agent, int next_attempt,
                             const std::string& prompt, const Json& patch) {
  return dispatch::transfer_worktree_lease(job_id, from_agent, to_agent, next_attempt, prompt,
                                           patch);
}

std::string repo_root(const std::string& path) {
  return dispatch::repo_root(path);
}

std::optional<std::string> head_commit(const std::string& path) {
  return dispatch::head_commit(path);
}

Json create_worktree(const std::string& root, const std::string& job_id) {
  return dispatch::create_worktree(root, job_id).to_json();
}

bool has_changes(const std::string& path, const Json& base_commit, const Json& root,
                 const Json& branch) {
  // A base commit, root or branch that is null in the job record arrives as none, not as an empty
  // text.
  return dispatch::has_changes(path, opt_text(base_commit), opt_text(root), opt_text(branch));
}

bool remove_worktree(const std::string& root, const std::string& path, const std::string& branch) {
  return dispatch::remove_worktree(root, path, branch);
}

std::optional<std::string> git(const std::string& cwd, const std::vector<std::string>& args,
                               bool ignore_ambient_repo, std::optional<double> timeout_seconds) {
  GitOptions options;
  options.ignore_ambient_repo = ignore_ambient_repo;
  // Without a timeout from the caller, the default in GitOptions stays in force.
  if (timeout_seconds) options.timeout = *timeout_seconds;
  return dispatch::git(cwd, args, options);
}

Json load_policy() {
  return policy::load_policy().to_json();
}

void validate_execution_mode(const Json& mode) {
  policy::validate_execution_mode(mode);
}

std::vector<std::string> effective_exclusions(
    const std::optional<std::vector<std::string>>& exclude_agents, const Json& policy) {
  // The runner carries the policy as a JSON map, so it is rebuilt into its typed form here. The
  // callee gets a pointer to this local, which is valid just for the call; the result is returned
  // by value.
  const policy::OrchestrationPolicy loaded = policy::OrchestrationPolicy::from_json(policy);
  return policy::effective_exclusions(exclude_agents, &loaded);
}

bool is_worker_process() {
  return policy::is_worker_process();
}

UsageConfig load_usage_config() {
  // The whole configuration is kept on the heap and shared through `impl`. The runner sees just
  // the two fields copied below, while the evaluation and routing services get the full record
  // back from `impl`.
  auto config = std::make_shared<usage::UsageConfig>(usage::load_usage_config());
  UsageConfig out;
  out.enabled = config->enabled;
  out.polling_interval_seconds = config->pollingIntervalSeconds;
  out.impl = config;
  return out;
}

bool preemptive_usage_active(const UsageConfig& config, const Json& on_limit) {
  // Both conditions must hold, and the comparison is with the exact JSON string: "stop", the
  // default of a new job, and null both give false even when usage reading is enabled.
  return config.enabled && on_limit == Json("handoff");
}

Adapter resolve_adapter(const std::string& name) {
  // The configuration is shared, not borrowed, so copies of the returned Adapter stay usable after
  // this call and all refer to the same record.
  auto config = std::make_shared<AdapterConfig>(dispatch::resolve_adapter(name));
  Adapter out;
  out.name = config->name;
  out.bin = config->bin;
  // An absent optional text becomes an empty string here and in the hints below, so callers cannot
  // tell a missing entry from an empty one.
  out.display_name = config->displayName.value_or("");
  out.install_hint = config->installHint.value_or("");
  out.input = config->input;
  out.login_hint = config->loginHint.value_or("");
  out.usage_reader = config->usageReader.value_or("");
  // Required by config_of in both seam files: effort, invocation, quota and cooldown services work
  // from this record and not from the fields copied above.
  out.impl = config;
  return out;
}

Role resolve_role(const std::string& name) {
  const RoleConfig role = dispatch::resolve_role(name);
  return Role{role.agent, opt_json(role.model), opt_json(role.effort)};
}

std::string user_config_path() {
  return dispatch::user_config_path().string();
}

std::pair<Json, std::optional<std::string>> resolve_effort(const Adapter& adapter,
                                                           const Json& requested) {
  // A requested effort that is not a string counts as no request. The effective effort comes back
  // as JSON null when there is none, and the warning is handed on for the caller to record.
  auto [effective, warning] = dispatch::resolve_effort(config_of(adapter), opt_text(requested));
  return {opt_json(effective), warning};
}

Invocation build_invocation(const Adapter& adapter, const std::string& prompt, const Json& model,
                            const Json& effort, bool write) {
  // Model and effort go through opt_text, so a null in the job record means "not chosen" to the
  // adapter. The effective effort in the result can therefore differ from the one passed in.
  const dispatch::Invocation built = dispatch::build_invocation(
      config_of(adapter), prompt, opt_text(model), opt_text(effort), write);
  Invocation out;
  out.args = built.args;
  out.input = built.input;
  out.timeout_ms = built.timeoutMs;
  out.effective_effort = opt_json(built.effectiveEffort);
  out.warnings = built.warnings;
  return out;
}

}  // namespace kestrova::dispatch::svc

namespace kestrova::dispatch {

// Connects memory finalization to the runner through a hook instead of a direct call. The lambda
// captures nothing, so it can stay installed without depending on any object's lifetime.
void install_runner_hooks() {
  set_finalize_dispatch_memory_hook(
      [](const std::string& job_id) { finalize_dispatch_memory(job_id); });
}

}  // namespace kestrova::dispatch
