// Placeholders for the neighbours that have not joined the build yet; each is
// replaced by a forwarder to its service as that service lands.
#include "kestrova/base/errors.hpp"
#include "kestrova/dispatch/runner_services.hpp"

namespace kestrova::dispatch::svc {

namespace {
[[noreturn]] void missing(const char* what) {
  throw RuntimeError(std::string(what) + " is not available in this build");
}
}  // namespace

std::optional<Json> get_job(const std::string& /*job_id*/) {
  missing("get_job");
}

Json update_job(const std::string& /*job_id*/, const Json& /*patch*/,
                const std::optional<StatusSet>& /*expected*/) {
  missing("update_job");
}

void write_meta(const std::string& /*job_id*/, const Json& /*meta*/) {
  missing("write_meta");
}

std::string job_lock_name(const std::string& /*job_id*/) {
  missing("job_lock_name");
}

JobPaths job_paths(const std::string& /*job_id*/) {
  missing("job_paths");
}

void write_job_file(const std::string& /*job_id*/, const std::string& /*name*/,
                    const std::string& /*text*/) {
  missing("write_job_file");
}

void write_attempt_file(const std::string& /*job_id*/, int /*attempt*/,
                        const std::string& /*stream*/, const std::string& /*text*/) {
  missing("write_attempt_file");
}

std::string utc_now() {
  missing("utc_now");
}

Json create_job(const NewJob& /*job*/) {
  missing("create_job");
}

long long count_active_auto_jobs() {
  missing("count_active_auto_jobs");
}

Json claim_worktree_lease(const std::string& /*job_id*/, const std::string& /*agent*/,
                          int /*attempt*/, const Json& /*attempts*/) {
  missing("claim_worktree_lease");
}

Json release_worktree_lease(const std::string& /*job_id*/, const std::string& /*agent*/,
                            int /*attempt*/) {
  missing("release_worktree_lease");
}

Json transfer_worktree_lease(const std::string& /*job_id*/, const std::string& /*from_agent*/,
                             const std::string& /*to_agent*/, int /*next_attempt*/,
                             const std::string& /*prompt*/, const Json& /*patch*/) {
  missing("transfer_worktree_lease");
}

std::string repo_root(const std::string& /*path*/) {
  missing("repo_root");
}

std::optional<std::string> head_commit(const std::string& /*path*/) {
  missing("head_commit");
}

Json create_worktree(const std::string& /*root*/, const std::string& /*job_id*/) {
  missing("create_worktree");
}

bool has_changes(const std::string& /*path*/, const Json& /*base_commit*/) {
  missing("has_changes");
}

bool remove_worktree(const std::string& /*root*/, const std::string& /*path*/,
                     const std::string& /*branch*/) {
  missing("remove_worktree");
}

std::optional<std::string> git(const std::string& /*cwd*/, const std::vector<std::string>& /*args*/,
                               bool /*ignore_ambient_repo*/,
                               std::optional<double> /*timeout_seconds*/) {
  missing("git");
}

Json load_policy() {
  missing("load_policy");
}

void validate_execution_mode(const Json& /*mode*/) {
  missing("validate_execution_mode");
}

std::vector<std::string> effective_exclusions(
    const std::optional<std::vector<std::string>>& /*exclude_agents*/, const Json& /*policy*/) {
  missing("effective_exclusions");
}

bool is_worker_process() {
  missing("is_worker_process");
}

UsageConfig load_usage_config() {
  missing("load_usage_config");
}

bool preemptive_usage_active(const UsageConfig& /*config*/, const Json& /*on_limit*/) {
  missing("preemptive_usage_active");
}

Evaluation evaluate_adapter_threshold(const Adapter& /*adapter*/, const UsageConfig& /*config*/) {
  missing("evaluate_adapter_threshold");
}

Evaluation evaluation_from_map(const Json& /*stored*/) {
  missing("evaluation_from_map");
}

std::string threshold_skip_reason(const Evaluation& /*evaluation*/) {
  missing("threshold_skip_reason");
}

std::pair<bool, std::optional<std::string>> has_usable_checkpoint(const Json& /*meta*/) {
  missing("has_usable_checkpoint");
}

Adapter resolve_adapter(const std::string& /*name*/) {
  missing("resolve_adapter");
}

Role resolve_role(const std::string& /*name*/) {
  missing("resolve_role");
}

std::string user_config_path() {
  missing("user_config_path");
}

std::pair<Json, std::optional<std::string>> resolve_effort(const Adapter& /*adapter*/,
                                                           const Json& /*requested*/) {
  missing("resolve_effort");
}

Invocation build_invocation(const Adapter& /*adapter*/, const std::string& /*prompt*/,
                            const Json& /*model*/, const Json& /*effort*/, bool /*write*/) {
  missing("build_invocation");
}

Json select_agent(const SelectRequest& /*request*/) {
  missing("select_agent");
}

std::string quota_scope(const Adapter& /*adapter*/) {
  missing("quota_scope");
}

std::optional<Json> classify_quota_exhaustion(const Adapter& /*adapter*/,
                                              const std::string& /*out*/,
                                              const std::string& /*err*/) {
  missing("classify_quota_exhaustion");
}

Json mark_reactive_cooldown(const Adapter& /*adapter*/, const std::string& /*err*/) {
  missing("mark_reactive_cooldown");
}

Json mark_threshold_cooldown(const Adapter& /*adapter*/, const Evaluation& /*evaluation*/) {
  missing("mark_threshold_cooldown");
}

std::optional<std::string> cooldown_reason(const Adapter& /*adapter*/) {
  missing("cooldown_reason");
}

bool looks_like_auth_error(const std::string& /*text*/) {
  missing("looks_like_auth_error");
}

}  // namespace kestrova::dispatch::svc

namespace kestrova::dispatch {

// The job store's orphan recovery gets its memory finaliser here once the
// store's hook slot is part of the build.
void install_runner_hooks() {}

}  // namespace kestrova::dispatch
