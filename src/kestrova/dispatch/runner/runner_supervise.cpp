// The supervision loop: claims a job, runs its attempts one after the other,
// decides each outcome and hands over to successors until the job ends.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/kill_point.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/store.hpp"
#include "kestrova/dispatch/runner/runner.hpp"
#include "kestrova/dispatch/runner/runner_detail.hpp"
#include "kestrova/dispatch/usage/registry.hpp"
#include "kestrova/env.hpp"
#include "kestrova/policy/orchestration.hpp"
#include "kestrova/self.hpp"

namespace kestrova::dispatch {

using detail::field;
using detail::has_value;
using detail::text_field;

namespace {

const Json kNotStarted = Json{{"exitCode", -1}, {"timedOut", false}};
// How long a supervisor waits for a cancellation under way to write its status.
constexpr std::chrono::seconds kCancelSettle{30};

std::string own_image_name() {
  if (auto name = dispatch::process_name(static_cast<int>(::getpid()))) return *name;
  return text::lower(self::executable_path().filename().string());
}

// The kernel start time of `pid` as stored beside the id (null when unreadable).
Json start_time_json(int pid) {
  const auto start = dispatch::process_start_time(pid);
  return start ? Json(*start) : Json(nullptr);
}

// The depth check of the execution metadata; the mode check is the policy's.
void check_execution_metadata(const Json& meta) {
  const Json mode = meta.contains("executionMode") ? meta["executionMode"] : Json("worker");
  policy::validate_execution_mode(mode);
  const std::string name = mode.get<std::string>();
  const int expected = name == "orchestrator" ? 0 : 1;
  const Json depth = meta.contains("delegationDepth") ? meta["delegationDepth"] : Json(expected);
  if (!depth.is_number_integer() || depth.get<long long>() != expected) {
    throw InvalidArgument("delegationDepth must be " + std::to_string(expected) +
                          " for executionMode='" + name + "'");
  }
}

// Fails a job whose record cannot be run as stored.
[[noreturn]] void fail_invalid_metadata(const std::string& job_id, const std::string& publisher,
                                        const std::exception& cause) {
  const auto [failed, applied] = detail::transition(job_id,
                                                    Json{{"status", "failed"},
                                                         {"exitCode", -1},
                                                         {"endedAt", dispatch::utc_now()},
                                                         {"timedOut", false}},
                                                    detail::StatusSet{"running"});
  detail::finalize_memory_if_needed(job_id);
  if (applied) detail::publish_job_event("job.failed", failed, publisher);
  throw InvalidArgument(std::string("Invalid dispatch execution metadata: ") + cause.what());
}

Json merge_invocation_warnings(const std::string& job_id, const Json& meta,
                               const Invocation& invocation) {
  std::vector<std::string> merged;
  const Json old = field(meta, "warnings");
  if (old.is_array()) {
    for (const Json& w : old) merged.push_back(text::py_str(w));
  }
  merged.insert(merged.end(), invocation.warnings.begin(), invocation.warnings.end());
  return dispatch::update_job(
      job_id, Json{{"effectiveEffort", detail::opt_json(invocation.effectiveEffort)},
                   {"warnings", detail::dedupe(merged)}});
}

// The logs of one attempt: its own and the job's (which show the newest
// attempt), emptied before the run, which appends to them as output arrives.
struct AttemptLogs {
  std::vector<std::filesystem::path> out, err;
};

AttemptLogs fresh_attempt_logs(const std::string& job_id, int number) {
  const JobPaths paths = job_paths(job_id);
  AttemptLogs logs;
  for (const char* stream : {"stdout", "stderr"}) {
    dispatch::write_attempt_file(job_id, number, stream, "");
    dispatch::write_job_file(job_id, stream, "");
  }
  logs.out = {attempt_file_path(job_id, number, "stdout"), paths.stdout_log};
  logs.err = {attempt_file_path(job_id, number, "stderr"), paths.stderr_log};
  return logs;
}

// After the run the logs hold the whole output already; only a program that
// never started leaves them empty, with its error as the result's text.
void write_attempt_files(const std::string& job_id, int number, const Json& result,
                         const std::string& login_hint) {
  for (const char* stream : {"stdout", "stderr"}) {
    const std::string text = text_field(result, stream);
    std::error_code ec;
    if (text.empty() ||
        std::filesystem::file_size(attempt_file_path(job_id, number, stream), ec) > 0)
      continue;
    dispatch::write_attempt_file(job_id, number, stream, text);
    dispatch::write_job_file(job_id, stream, text);
  }
  std::string text = detail::compose_result(result, login_hint);
  // Only the newest output is kept in memory; a result that silently lacked
  // its start would read as the agent's whole answer.
  if (field(result, "stdoutTruncated") == Json(true)) {
    text = "[Start cut to keep the last " + std::to_string(ForegroundOptions{}.max_output_bytes) +
           " bytes; the full output is in " + job_paths(job_id).stdout_log.string() + "]\n" + text;
  }
  dispatch::write_job_file(job_id, "result", text);
}

// What one pass of the loop decided.
struct Pass {
  bool returned = false;  // the job left "running": hand back `record`
  Json record;
  std::optional<std::string> outcome;  // the loop ends with this outcome
};

class Supervision {
 public:
  Supervision(std::string job_id, std::string publisher, Json claimed, CallerStop stop)
      : job_id_(std::move(job_id)),
        publisher_(std::move(publisher)),
        claimed_(std::move(claimed)),
        stop_(std::move(stop)) {}

  Json run() {
    usage_config_ = usage::load_usage_config();
    preemptive_ = detail::preemptive_active(usage_config_, field(claimed_, "onLimit"));
    while (true) {
      Pass pass = one_attempt();
      if (pass.returned) return pass.record;
      if (pass.outcome) return detail::finish_job(job_id_, *pass.outcome, last_result_, publisher_);
    }
  }

 private:
  Pass returned(Json record) { return Pass{true, std::move(record), std::nullopt}; }
  Pass ended(std::string outcome) { return Pass{false, nullptr, std::move(outcome)}; }

  // The caller of an inline job has gone (or cancelled its request).
  bool caller_stopped() const { return stop_.token.stop_requested(); }
  Json cancel_for_caller() {
    return cancel_job(job_id_, stop_.reason ? std::optional(stop_.reason()) : std::nullopt);
  }

  Pass one_attempt() {
    Json meta = detail::job_or(job_id_, claimed_);
    if (text_field(meta, "status") != "running") return returned(meta);
    if (detail::cancel_under_way(meta)) return await_cancellation();
    if (caller_stopped()) return returned(cancel_for_caller());
    auto [checked, may_start] = detail::ensure_spawnable_agent(job_id_, meta, usage_config_);
    if (!may_start) return ended("failed");
    meta = checked;
    if (text_field(meta, "status") != "running") return returned(meta);

    const AdapterConfig adapter = dispatch::resolve_adapter(text_field(meta, "agent"));
    const auto bin = dispatch::resolve_bin(adapter.bin);
    if (!bin || bin->empty()) {
      last_result_ = kNotStarted;
      // Say why on the record: without it the job would read as an empty result.
      detail::append_warnings_missing_bin(job_id_, adapter);
      return ended("failed");
    }
    assert_arg_mode_spawn_safe(adapter, *bin);
    const Json effort =
        meta.contains("effectiveEffort") ? meta["effectiveEffort"] : field(meta, "effort");
    const Invocation invocation = build_invocation(
        adapter, text_field(meta, "prompt"), detail::opt_text(field(meta, "model")),
        detail::opt_text(effort), text::truthy(field(meta, "write")));
    if (!invocation.warnings.empty()) meta = merge_invocation_warnings(job_id_, meta, invocation);

    Json attempts = field(meta, "attempts");
    if (!attempts.is_array()) attempts = Json::array();
    const int number = static_cast<int>(attempts.size()) + 1;
    attempts.push_back(Json{{"number", number},
                            {"agent", adapter.name},
                            {"quotaScope", dispatch::quota_scope(adapter)},
                            {"status", "running"},
                            {"startedAt", dispatch::utc_now()}});
    try {
      meta = dispatch::claim_worktree_lease(job_id_, adapter.name, number, attempts);
    } catch (const std::exception& e) {
      last_result_ = kNotStarted;
      Json patch{{"handoffBlocked", std::string("worktree lease claim failed: ") + e.what()}};
      if (has_value(meta, "worktreePath")) patch["worktreeKept"] = true;
      dispatch::update_job(job_id_, patch, detail::StatusSet{"running"});
      return ended("failed");
    }

    Json result;
    bool stopped = false;
    try {
      result = run_agent(meta, adapter, *bin, invocation, fresh_attempt_logs(job_id_, number));
    } catch (const RunCancelled&) {
      result = kNotStarted;  // the agent's tree is killed; its output is in the logs
      stopped = true;
    }
    last_result_ = result;
    // Before any other write: a supervisor killed from here on leaves the
    // agent's true exit for whoever finishes the job's end.
    detail::record_agent_exit(job_id_, number, result, !stopped);
    // The agent is gone and no longer recorded: the cancellation finds its
    // tree dead and decides the worktree by the work left in it.
    if (stopped) cancel_for_caller();
    write_attempt_files(job_id_, number, result, adapter.loginHint.value_or(""));
    return decide(meta, adapter, number, result);
  }

  Json run_agent(const Json& meta, const AdapterConfig& adapter, const std::string& bin,
                 const Invocation& invocation, AttemptLogs logs) {
    ForegroundOptions run;
    run.stdout_logs = std::move(logs.out);
    run.stderr_logs = std::move(logs.err);
    run.stop = stop_.token;
    run.cwd = text_field(meta, "cwd");
    if (run.cwd->empty()) run.cwd = std::filesystem::current_path().string();
    const Json timeout = field(meta, "timeoutMs");
    const long long timeout_ms = timeout.is_number() && timeout.get<double>() != 0
                                     ? timeout.get<long long>()
                                     : invocation.timeoutMs;
    run.timeout_ms = std::max<long long>(1, timeout_ms);
    run.input_text = invocation.input;
    run.env = detail::agent_env(meta, env::process_environment());
    run.on_spawn = [this, bin](int pid) { record_child(pid, bin); };
    if (preemptive_ && adapter.usageReader && !adapter.usageReader->empty()) {
      run.poll_interval_seconds = usage_config_.pollingIntervalSeconds;
      const Json fallback = meta;
      run.poll_callback = [this, adapter, fallback] {
        return poll_action_from_text(detail::usage_poll(job_id_, adapter, usage_config_, fallback));
      };
    }
    return spawn_foreground(bin, invocation.args, run).to_json();
  }

  void record_child(int pid, const std::string& bin) {
    auto name = dispatch::process_name(pid);
    if (!name || name->empty()) name = text::lower(std::filesystem::path(bin).filename().string());
    const Json record = dispatch::update_job(job_id_,
                                             Json{{"childPid", pid},
                                                  {"childSpawnedName", *name},
                                                  {kChildPidStartTimeKey, start_time_json(pid)}},
                                             detail::StatusSet{"running"});
    if (text_field(record, "status") != "running") {
      throw RuntimeError("job was cancelled before the agent process started");
    }
  }

  // `current` is the record the loop holds for this attempt; the branches fall
  // back on it when the record cannot be read afresh.
  Pass decide(const Json& current, const AdapterConfig& adapter, int number, const Json& result) {
    const auto fresh = dispatch::get_job(job_id_);
    if (fresh && detail::cancel_under_way(*fresh)) {
      detail::finish_attempt(job_id_, number, result, "cancelled");
      return await_cancellation();
    }
    const std::string kind = detail::classify_run(result, preemptive_);
    if (kind == "done" || kind == "failed") {
      if (closed_cancelled(detail::finish_attempt(job_id_, number, result, kind), number))
        return await_cancellation();
      kill_point::reached("end.attempt_closed");
      return ended(kind);
    }
    return kind == "preemptive" ? preemptive_branch(current, adapter, number, result)
                                : reactive_branch(current, adapter, number, result);
  }

  static bool closed_cancelled(const Json& meta, int number) {
    return detail::attempt_status(meta, number) == "cancelled";
  }

  // A cancellation has begun: its caller kills the processes, decides the
  // worktree and then writes the status. Wait for that; when the canceller is
  // gone before it got there, end the cancellation from here.
  Pass await_cancellation() {
    const auto until = std::chrono::steady_clock::now() + kCancelSettle;
    while (std::chrono::steady_clock::now() < until) {
      const auto meta = dispatch::get_job(job_id_);
      if (!meta || text_field(*meta, "status") != "running") return ended("cancelled");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancel_job(job_id_, std::nullopt);
    return ended("cancelled");
  }

  Pass preemptive_branch(const Json& current, const AdapterConfig& adapter, int number,
                         const Json& result) {
    const Json outgoing = detail::job_or(job_id_, current);
    const usage::ThresholdEvaluation evaluation =
        usage::ThresholdEvaluation::from_json(field(outgoing, "usageEvaluation"));
    const CooldownEntry cooldown = detail::mark_threshold_cooldown(adapter, evaluation);
    if (closed_cancelled(detail::finish_attempt(job_id_, number, result, "usage_threshold"),
                         number))
      return await_cancellation();
    const Json meta = detail::job_or(job_id_, current);
    if (text_field(meta, "status") != "running") return returned(meta);
    if (!tree_dead(result)) return blocked_dead_tree();
    const Json with_failure =
        dispatch::update_job(job_id_,
                             Json{{"quotaFailure", Json{{"kind", "usage_threshold"},
                                                        {"scope", cooldown.scope},
                                                        {"cooldownUntil", cooldown.until}}}},
                             detail::StatusSet{"running"});
    return hand_over(with_failure, adapter.name, number, "usage_threshold",
                     "Kestrova pre-emptive handoff: " + adapter.name +
                         " reached its configured usage threshold.");
  }

  Pass reactive_branch(const Json& current, const AdapterConfig& adapter, int number,
                       const Json& result) {
    const auto classification = classify_quota_exhaustion(adapter, text_field(result, "stdout"),
                                                          text_field(result, "stderr"));
    if (!classification) {
      if (closed_cancelled(detail::finish_attempt(job_id_, number, result, "failed"), number))
        return await_cancellation();
      kill_point::reached("end.attempt_closed");
      return ended("failed");
    }
    if (closed_cancelled(detail::finish_attempt(job_id_, number, result, "quota_exhausted"),
                         number))
      return await_cancellation();
    const Json meta = detail::job_or(job_id_, current);
    if (text_field(meta, "status") != "running") return returned(meta);
    Json failure = classification->to_json();
    if (text_field(meta, "onLimit") == "handoff") {
      failure["cooldownUntil"] =
          detail::mark_reactive_cooldown(adapter, text_field(result, "stderr")).until;
    }
    const Json with_failure = dispatch::update_job(job_id_, Json{{"quotaFailure", failure}},
                                                   detail::StatusSet{"running"});
    if (text_field(with_failure, "onLimit") != "handoff") return ended("failed");
    if (!tree_dead(result)) return blocked_dead_tree();
    return hand_over(
        with_failure, adapter.name, number, "quota_exhausted",
        "Kestrova reactive handoff: " + adapter.name + " exhausted its provider quota.");
  }

  static bool tree_dead(const Json& result) {
    return field(result, "processTreeDead") == Json(true);
  }

  Pass blocked_dead_tree() {
    dispatch::update_job(
        job_id_, Json{{"handoffBlocked", "outgoing process tree could not be confirmed dead"}},
        detail::StatusSet{"running"});
    return ended("failed");
  }

  Pass hand_over(const Json& meta, const std::string& outgoing, int number,
                 const std::string& reason, const std::string& prompt_reason) {
    auto [record, goes_on] =
        detail::transfer_to_successor(job_id_, meta, outgoing, number, reason, prompt_reason);
    if (goes_on) return Pass{};
    return ended("failed");
  }

  std::string job_id_;
  std::string publisher_;
  Json claimed_;
  CallerStop stop_;
  usage::UsageConfig usage_config_;
  bool preemptive_ = false;
  Json last_result_ = Json::object();
};

}  // namespace

Json supervise_job(const std::string& job_id, const std::string& publisher_agent,
                   const CallerStop& stop) {
  const auto meta = dispatch::get_job(job_id);
  if (!meta) throw InvalidArgument("No such job: " + job_id);
  std::string publisher = text_field(*meta, "publisherAgent");
  if (publisher.empty()) publisher = publisher_agent;
  const int own_pid = static_cast<int>(::getpid());
  const Json claimed = dispatch::update_job(job_id,
                                            Json{{"status", "running"},
                                                 {"pid", own_pid},
                                                 {"spawnedName", own_image_name()},
                                                 {kPidStartTimeKey, start_time_json(own_pid)}},
                                            detail::StatusSet{"pending", "running"});
  if (text_field(claimed, "status") != "running") return claimed;
  detail::publish_job_event("job.started", claimed, publisher);
  try {
    check_execution_metadata(claimed);
  } catch (const InvalidArgument& e) {
    fail_invalid_metadata(job_id, publisher, e);
  }
  return Supervision(job_id, publisher, claimed, stop).run();
}

}  // namespace kestrova::dispatch
