// Admission and launch: the job record, its worktree, memory and prompt, and
// the detached supervisor or the inline supervision.
#include <cstdint>
#include <optional>
#include <string>

#include "kestrova/base/errors.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/jobs/worktree.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/self.hpp"
#include "kestrova/storage/atomic_write.hpp"
#include "kestrova/storage/locks.hpp"

namespace kestrova::dispatch::detail {

long long active_auto_jobs() {
  return dispatch::count_active_auto_jobs();
}

Json create_job_with_auto_limit(std::optional<long long> max_parallel, const CreateJobArgs& job) {
  if (!max_parallel) return create_job(job);
  storage::FileLock admission = storage::file_lock(kAutoAdmissionLock);
  if (count_active_auto_jobs(admission) >= *max_parallel) {
    throw RuntimeError(
        "Automatic delegation limit reached (" + std::to_string(*max_parallel) +
        " active jobs). Wait for a job to finish or change orchestration.maxParallel.");
  }
  Json created = create_job(job);
  admission.release();
  return created;
}

void update_job_prompt(const std::string& job_id, const std::string& prompt) {
  storage::atomic_private_write(dispatch::job_paths(job_id).prompt, prompt);
  dispatch::update_job(job_id, Json{{"prompt", prompt}});
}

namespace {

Json optional_json(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Marks a job that could not be started failed, unless another writer (a
// cancellation) already moved it on.
void fail_launch(const std::string& job_id, bool memory_requested) {
  dispatch::update_job(
      job_id, Json{{"status", "failed"}, {"exitCode", -1}, {"endedAt", dispatch::utc_now()}},
      detail::StatusSet{"pending"});
  if (memory_requested) finalize_memory_if_needed(job_id);
}

// Takes back the worktree and branch this launch added, so a job that never
// ran leaves no checkout behind. A worktree whose fate was already decided (a
// cancellation got there first) is left alone, and one whose removal is not
// confirmed is recorded as kept.
void drop_created_worktree(const std::string& job_id) {
  const auto meta = dispatch::get_job(job_id);
  if (!meta || !has_value(*meta, "worktreePath")) return;
  if (field(*meta, "worktreeKept").is_boolean()) return;
  const bool removed =
      dispatch::remove_worktree(text_field(*meta, "repoRoot"), text_field(*meta, "worktreePath"),
                                text_field(*meta, "branch"));
  dispatch::update_job(job_id, Json{{"worktreeKept", !removed}});
}

// A launch that failed before its supervisor started (a full disk, a
// repository that went away) leaves no job waiting for one: the job is
// failed and its new worktree taken back, as far as the home can be written.
// Where even the failure cannot be written, a job that holds nothing else is
// taken back; one with a worktree or memory stays for its readers to judge.
void abandon_launch(const std::string& job_id, bool memory_requested) noexcept {
  try {
    fail_launch(job_id, memory_requested);
  } catch (const std::exception&) {
    (void)dispatch::take_back_unstarted_job(job_id);
  }
  try {
    drop_created_worktree(job_id);
  } catch (const std::exception&) {
  }
}

Json add_worktree(const std::string& job_id, const std::string& root, const std::string& agent,
                  bool memory_requested) {
  Worktree wt;
  try {
    wt = create_worktree(root, job_id);
  } catch (const std::exception&) {
    fail_launch(job_id, memory_requested);
    throw;
  }
  return dispatch::update_job(
      job_id, Json{{"cwd", wt.path},
                   {"repoRoot", root},
                   {"baseBranch", wt.base_branch},
                   {"worktreePath", wt.path},
                   {"branch", wt.branch},
                   {"baseCommit", wt.base_commit},
                   {"worktreeLease", Json{{"attempt", 1}, {"agent", agent}, {"state", "owned"}}}});
}

Json start_supervisor(const std::string& job_id, const std::string& supervisor_dir,
                      bool memory_requested) {
  const dispatch::JobPaths paths = dispatch::job_paths(job_id);
  // Written before the start, so that whichever of this launch and the
  // supervisor's own claim lands first, a cancel knows the supervising
  // process is this job's own and not a host's server running it inline.
  BackgroundSpawn spawned;
  try {
    dispatch::update_job(job_id, Json{{kDetachedSupervisorKey, true}});
    spawned = spawn_background(self::executable_path().string(),
                               {"-m", "kestrova.dispatch.cli", "_supervise", job_id},
                               supervisor_dir, paths.supervisor_log, paths.supervisor_log,
                               std::nullopt, supervisor_child_env());
  } catch (const std::exception&) {
    abandon_launch(job_id, memory_requested);
    throw;
  }
  // Only a job still waiting for its supervisor becomes running here: a
  // cancellation that landed first stands, and a supervisor that already
  // claimed (or finished) the job is not overwritten.
  // The start time goes beside the id, so a later process that reuses the id
  // is never taken for this supervisor.
  return dispatch::update_job(job_id,
                              Json{{"status", "running"},
                                   {"pid", spawned.pid},
                                   {"spawnedName", spawned.spawned_name},
                                   {kPidStartTimeKey, optional_json(spawned.start_time)}},
                              detail::StatusSet{"pending"});
}

Json supervise_inline(const std::string& job_id, const std::string& publisher,
                      const CallerStop& stop) {
  try {
    return supervise_job(job_id, publisher, stop);
  } catch (const std::exception&) {
    // The caller may live on for hours (an MCP server): a job it supervised
    // must not stay "running" after the supervision gave up, nor "pending"
    // when the supervision could not even claim it (a full disk). What cannot
    // be written now is judged by the job's next reader.
    try {
      const auto [failed, applied] = transition(
          job_id, Json{{"status", "failed"}, {"exitCode", -1}, {"endedAt", dispatch::utc_now()}},
          detail::StatusSet{"running"});
      if (text_field(failed, "status") == "pending") abandon_launch(job_id, true);
      finalize_memory_if_needed(job_id);
      if (applied) publish_job_event("job.failed", failed, publisher);
    } catch (const std::exception&) {
    }
    throw;
  }
}

// What a created job gets before its supervisor starts: its task link, its
// worktree or base commit, its memory and the prompt the agent reads.
Json prepare_job(const TaskRequest& request, const Submission& sub, const std::string& job_id,
                 Json record, bool memory_requested, const std::string& suffix) {
  if (sub.action_task_id)
    record = dispatch::update_job(job_id, Json{{"actionTaskId", *sub.action_task_id}});
  if (request.worktree) {
    record = add_worktree(job_id, *sub.repo_root, sub.job.agent, memory_requested);
  } else if (auto head = dispatch::head_commit(sub.job.cwd); head && !head->empty()) {
    record = dispatch::update_job(job_id, Json{{"baseCommit", *head}});
  }

  const Json cwd = field(record, "cwd");
  const MemoryResolution memory = resolve_dispatch_memory_project(
      request.memory_project, request.memory_mode,
      cwd.is_string() ? std::optional(cwd.get<std::string>()) : std::nullopt);
  Json patch{{"memoryMode", request.memory_mode}};
  if (memory.source) patch["memoryProjectSource"] = *memory.source;
  // The successor choice runs later, often in another process: it learns
  // from the record whose human is behind the job.
  if (const std::string host = policy::caller_host(request.caller_cli); !host.empty())
    patch[kCallerCliKey] = host;
  record = dispatch::update_job(job_id, patch);
  append_warnings(job_id, memory.warnings);

  if (memory.key) {
    const Json branch = field(record, "branch");
    auto [prefix, warnings] = prepare_dispatch_memory(
        job_id, *memory.key, sub.job.agent,
        cwd.is_string() ? std::optional(cwd.get<std::string>()) : std::nullopt,
        branch.is_string() ? std::optional(branch.get<std::string>()) : std::nullopt);
    append_warnings(job_id, warnings);
    const std::string agent_prompt =
        (prefix && !prefix->empty() ? *prefix : std::string()) + request.prompt + suffix;
    update_job_prompt(job_id, agent_prompt);
    record = job_or(job_id, record);
  } else if (memory_requested && !suffix.empty()) {
    update_job_prompt(job_id, request.prompt + suffix);
    record = job_or(job_id, record);
  }

  return record;
}

}  // namespace

Json launch(const TaskRequest& request, Submission sub) {
  const bool memory_requested =
      request.memory_mode == "auto" ||
      (request.memory_mode != "off" && request.memory_project.has_value());
  const std::string suffix = request.worktree ? std::string(kWorktreePromptNote) : std::string();
  sub.job.prompt = memory_requested ? request.prompt : request.prompt + suffix;

  Json record = create_job_with_auto_limit(sub.max_parallel, sub.job);
  const std::string job_id = text_field(record, "id");
  try {
    record = prepare_job(request, sub, job_id, std::move(record), memory_requested, suffix);
  } catch (const std::exception&) {
    abandon_launch(job_id, memory_requested);
    throw;
  }

  if (request.background) {
    return Json{{"job", start_supervisor(job_id, sub.supervisor_dir, memory_requested)}};
  }
  const Json supervised = supervise_inline(job_id, request.publisher_agent, request.caller_stop);
  return Json{{"job", supervised}, {"result", field(job_result(job_id), "result")}};
}

}  // namespace kestrova::dispatch::detail
